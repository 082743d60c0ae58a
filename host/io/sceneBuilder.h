// Making a host scene from a scene file, and changing it as the file's events
// say. Everything goes through the scene model's C++ API; what only the host
// can check (custom value names and types, models that still exist when an
// event runs) is reported with the file position of the offending value.
#pragma once

#include "sceneReader.h"
#include "scene/Scene.h"

#include <map>
#include <string>

namespace saahost::io {

// The host elements made for the file's models, by name.
struct BuiltScene {
    std::map<std::string, ElementId> models;
    // The live model of that name; kNoElement once it was deleted.
    ElementId find(Scene &scene, const std::string &name) const;
};

// Fills an empty scene with the file's models, hierarchy, animation,
// constraints, selection and play control. Throws SceneFileError.
BuiltScene buildScene(const SceneFile &file, Scene &scene);

// The file's custom values, checked against the effect type (an unknown name
// or a value of the wrong type names the value and what was expected; a radio
// group with two members turned on by one source, or left with none on,
// names the group). `current`: the effect's values they change, null for the
// description's defaults. Throws SceneFileError.
std::vector<CustomValue> checkedValues(const SceneFile &file, const std::vector<CustomValueDesc> &values,
                                       const EffectType &type, const std::vector<CustomValue> *current = nullptr);

// Creates the file's effect: the reference curve is selected alone (or, when
// the file names none, the file's selection stays as it is), Setup and Init
// run with the file's custom values, the Clamp curve gets its keys, and the
// file's selection is made current again. A saved effect is restored on its
// icon instead. Returns the status of the entry point that decided; *context
// is 0 when the effect does not exist. Throws SceneFileError.
SaaStatus createEffect(const SceneFile &file, const BuiltScene &built, Scene &scene, const EffectType &type,
                       CustomContext *context);

// Applies one event of the file to the scene. Throws SceneFileError when the
// event cannot be done (an element deleted before, a cycle in the hierarchy).
void applyEvent(const SceneFile &file, const EventDesc &event, const BuiltScene &built, Scene &scene,
                CustomContext effect);

}  // namespace saahost::io
