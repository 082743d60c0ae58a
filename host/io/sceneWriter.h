// Saving a whole scene as a scene file that readSceneFile reads back: models
// with their base geometry, hierarchy, tags, clusters and user data (each
// record with its byte order), animation, constraints, the selection and the
// effect with its custom values, Clamp curve and result lists, so that a
// clamped effect is restored as it was.
#pragma once

#include "sceneReader.h"
#include "scene/Scene.h"

#include <string>

namespace saahost::io {

// The scene as scene-file text. `source` is the file the scene was read from:
// its frame range and the effect's plug-in and description paths are kept.
// Throws std::runtime_error when the scene cannot be written (more than one
// effect, a result that is not a model, a number that is not finite).
std::string sceneFileText(Scene &scene, const SceneFile &source);

// Lays out JSON text as scene files are written: objects one key per line,
// arrays of numbers on one line, arrays of arrays one element per line.
// Returns the text unchanged when it is not JSON.
std::string layoutSceneText(const std::string &json);

// Writes sceneFileText to path, whole or not at all; throws FileError on
// failure.
void writeSceneFile(Scene &scene, const SceneFile &source, const std::string &path);

}  // namespace saahost::io
