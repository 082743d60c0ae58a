// The native half of the Python module `plovenstrand`: `run`, which runs a
// scene file in-process as `plovenstrand run` does, and `Scene`, a live host
// scene built from arrays. plovenstrand/__init__.py wraps both.
//
// The host is one instance per process: one live scene at a time owns it
// (a new Scene or a run closes the one before), and one thread at a time
// calls it. Evaluations and runs release the GIL while they hold the host.
#include "effectThreads.h"
#include "exitCodes.h"
#include "faultRule.h"
#include "runCommand.h"
#include "runResult.h"
#include "sceneBuilder.h"
#include "sceneReader.h"
#include "sceneWriter.h"
#include "effectRecords.h"
#include "gathering.h"
#include "scene/Host.h"
#include "scene/Parallel.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <sstream>

namespace py = pybind11;
using namespace saahost;
using Json = nlohmann::ordered_json;

namespace {

// Set by the Python half: the exception type every failure here raises.
py::object errorType;

// A failure with the exit code `plovenstrand run` would give and, for a
// refused file, the diagnostic with its position.
struct ModuleError {
    std::string text;
    int exitCode;
    std::optional<io::Diagnostic> diagnostic;
};

// Text that may hold a path's bytes as given (not UTF-8): kept as Python
// keeps such file names, with surrogate escapes.
py::str pathText(const std::string &text) {
    PyObject *decoded = PyUnicode_DecodeUTF8(text.data(), py::ssize_t(text.size()), "surrogateescape");
    if (decoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

py::object toError(const ModuleError &e) {
    std::string text = e.text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    py::object error = errorType(pathText(text));
    error.attr("exit_code") = e.exitCode;
    error.attr("file") = e.diagnostic ? py::object(pathText(e.diagnostic->file)) : py::none();
    const bool placed = e.diagnostic && e.diagnostic->position.line > 0;
    error.attr("line") = placed ? py::cast(e.diagnostic->position.line) : py::none();
    error.attr("column") = placed ? py::cast(e.diagnostic->position.column) : py::none();
    error.attr("message") = pathText(e.diagnostic ? e.diagnostic->message : e.text);
    return error;
}

// The GIL released for the life of the object. Taking it back may end the
// thread: a daemon thread that comes back while the interpreter exits is
// ended by Python with a forced unwind, which must pass through here (not a
// noexcept destructor, as pybind11's gil_scoped_release has) or the process
// aborts.
class GilReleased {
public:
    GilReleased() : state_(PyEval_SaveThread()) {}
    ~GilReleased() noexcept(false) { PyEval_RestoreThread(state_); }
    GilReleased(const GilReleased &) = delete;
    GilReleased &operator=(const GilReleased &) = delete;

private:
    PyThreadState *state_;
};

// Whose turn it is at the host. Waiting happens without the GIL, so that a
// thread evaluating (GIL released, host held) can always finish.
std::mutex hostMutex;
// Which live scene owns the host's scene; 0 when none does.
uint64_t hostOwner = 0;
uint64_t lastOwner = 0;

class HostTurn {
public:
    HostTurn() {
        GilReleased released;
        lock_ = std::unique_lock<std::mutex>(hostMutex);
    }

private:
    std::unique_lock<std::mutex> lock_;
};

// A status bar entry as the command line prints its level.
std::pair<std::string, std::string> statusLine(const StatusBarEntry &e) {
    return {e.level == SAA_STATUSBAR_ERROR ? "error" : e.level == SAA_STATUSBAR_WARNING ? "warning" : "info", e.text};
}

std::string defaultProgramFolder() { return PLOVENSTRAND_PROGRAM_FOLDER; }

// (n, 3) array of points as [x, y, z] lists; (n, 4) also carries weights
// when `weighted`.
void checkPointShape(const py::array_t<double, py::array::c_style | py::array::forcecast> &points, bool weighted,
                     const char *what) {
    if (points.ndim() != 2 || !(points.shape(1) == 3 || (weighted && points.shape(1) == 4)))
        throw py::value_error(std::string(what) + " must be an array of shape (n, 3)" + (weighted ? " or (n, 4)" : ""));
}

Json pointRows(const py::array_t<double, py::array::c_style | py::array::forcecast> &points, bool weighted,
               const char *what) {
    checkPointShape(points, weighted, what);
    Json rows = Json::array();
    auto p = points.unchecked<2>();
    for (py::ssize_t i = 0; i < p.shape(0); ++i) {
        Json row = Json::array();
        for (py::ssize_t j = 0; j < p.shape(1); ++j) {
            if (!std::isfinite(p(i, j))) throw py::value_error(std::string(what) + " must be finite numbers");
            row.push_back(p(i, j));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

py::array_t<float> pointArray(const std::vector<float> &xyz) {
    py::array_t<float> out({py::ssize_t(xyz.size() / 3), py::ssize_t(3)});
    std::copy(xyz.begin(), xyz.end(), out.mutable_data());
    return out;
}

// The outcome of one run: what it printed, its exit code, and what it kept.
class RunOutput {
public:
    int exitCode = 0;
    std::string output, errors;
    cli::RunResult result;

    std::vector<int32_t> frames() const {
        return result.recording ? result.recording->frames() : std::vector<int32_t>{};
    }

    std::vector<std::string> models() const {
        std::vector<std::string> names;
        if (result.recording)
            for (const io::Track &track : result.recording->tracks()) names.push_back(track.name);
        return names;
    }

    py::array_t<float> vertices(const std::string &model, int32_t frame) const {
        if (!result.recording) throw py::key_error("the run recorded no frames");
        const auto &frames = result.recording->frames();
        auto at = std::find(frames.begin(), frames.end(), frame);
        if (at == frames.end()) throw py::key_error("frame " + std::to_string(frame) + " was not evaluated");
        const std::size_t index = std::size_t(at - frames.begin());
        for (const io::Track &track : result.recording->tracks()) {
            if (track.name != model) continue;
            for (const io::TrackFrame &f : track.frames)
                if (f.frameIndex == index) return pointArray(io::worldPositions(f));
            throw py::key_error("model \"" + model + "\" was not shown at frame " + std::to_string(frame));
        }
        throw py::key_error("the run recorded no model \"" + model + "\"");
    }

    std::vector<std::pair<std::string, std::string>> messages() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const StatusBarEntry &e : result.status) out.push_back(statusLine(e));
        return out;
    }

    py::list gathered() const {
        py::list rows;
        for (const effect::GatheredItem &item : result.gathering.items) {
            py::dict row;
            row["model"] = item.modelName;
            row["vertex"] = item.vertex >= 0 ? py::cast(item.vertex) : py::none();
            row["frame"] = item.frame >= 0 ? py::cast(item.frame) : py::none();
            row["ratio"] = item.ratio;
            row["weight"] = item.weight;
            row["rest"] = py::make_tuple(item.rest[0], item.rest[1], item.rest[2]);
            rows.append(row);
        }
        return rows;
    }

    py::list considered() const {
        py::list rows;
        for (const effect::ModelConsidered &m : result.gathering.models) {
            py::dict row;
            row["model"] = m.name;
            row["considered"] = m.considered;
            row["gathered"] = m.gathered;
            row["not_taken"] = m.notTaken.empty() ? py::none() : py::cast(m.notTaken);
            rows.append(row);
        }
        return rows;
    }

    // What the command line says of the failure: its stderr, or for an
    // effect that reported errors (stderr may be empty) the status bar's
    // errors and the summary's verdict, from stdout.
    py::object error() const {
        std::string text = errors;
        if (text.empty()) {
            std::istringstream lines(output);
            for (std::string line; std::getline(lines, line);)
                if (line.rfind("error: ", 0) == 0 || line == "summary: the effect reported errors") text += line + '\n';
        }
        return toError(ModuleError{text, exitCode, result.refused});
    }
};

std::unique_ptr<RunOutput> runFile(cli::RunOptions options, const std::string &valuesJson, std::optional<long long> threads) {
    auto run = std::make_unique<RunOutput>();
    // The command line's own checks of its options, with its messages.
    auto refuse = [&](const std::string &option, const std::string &problem) {
        run->exitCode = cli::kExitUsage;
        run->errors = option + ": " + problem;
        return std::move(run);
    };
    if (options.frames && options.frames->second < options.frames->first)
        return refuse("--frames", "the last frame comes before the first");
    for (const auto &[wanted, option] : {std::pair{options.obj, "--obj"}, std::pair{options.render, "--render"},
                                         std::pair{options.skin, "--skin"}, std::pair{options.pc2, "--pc2"},
                                         std::pair{options.weights, "--weights"}})
        if (wanted && options.outDir.empty()) return refuse(option, "needs --out DIR");
    auto [width, height] = options.renderSize;
    if (options.render && (width < 16 || width > 4096 || height < 16 || height > 4096))
        return refuse("--render-size", "each side must be 16 to 4096 pixels");
    if (!valuesJson.empty()) {
        std::string problem = cli::parseValuesOption(valuesJson, options.values);
        if (!problem.empty()) return refuse("--values", problem);
    }
    if (threads && (*threads < 1 || *threads > 256))
        return refuse("--threads", "Value " + std::to_string(*threads) + " not in range 1 to 256");
    options.threads = threads ? *threads : 0;  // 0: the machine's cores, as without --threads
    for (const std::string &rule : options.faults) {
        std::string problem = cli::checkFaultRule(rule);
        if (!problem.empty()) return refuse("--fail", problem);
    }
    if (options.programFolder.empty()) options.programFolder = defaultProgramFolder();
    options.progress = false;
    options.result = &run->result;
    // Ctrl-C (any Python signal handler that raises) is looked for between
    // frames, at most every 20 ms; its exception ends the run there and is
    // raised when the host is free again.
    PyObject *raisedType = nullptr, *raisedValue = nullptr, *raisedTrace = nullptr;
    auto lastLook = std::chrono::steady_clock::now();
    options.stopRequested = [&] {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastLook < std::chrono::milliseconds(20)) return false;
        lastLook = now;
        const PyGILState_STATE gil = PyGILState_Ensure();
        const bool raised = PyErr_CheckSignals() != 0;
        if (raised) PyErr_Fetch(&raisedType, &raisedValue, &raisedTrace);
        PyGILState_Release(gil);
        return raised;
    };
    HostTurn turn;
    hostOwner = 0;  // the run resets the host: a live scene is closed
    std::ostringstream out, err;
    {
        GilReleased released;
        try {
            run->exitCode = cli::runScene(options, out, err);
        } catch (const std::bad_alloc &) {
            err << "error: out of memory\n";
            run->exitCode = cli::kExitInternalError;
        } catch (const std::exception &e) {
            err << "error: " << e.what() << '\n';
            run->exitCode = cli::kExitInternalError;
        }
    }
    if (raisedType != nullptr) {
        PyErr_Restore(raisedType, raisedValue, raisedTrace);
        throw py::error_already_set();
    }
    run->output = out.str();
    run->errors = err.str();
    return run;
}

// A model's scene-file keys besides its geometry, as the Python half gives
// them: its placement, tagged vertices and clusters.
Json transformKeys(Json model, const py::dict &placement) {
    for (const char *key : {"translation", "rotation", "scaling", "tagged", "clusters", "currentCluster"})
        if (placement.contains(key) && !placement[key].is_none())
            model[key] = Json::parse(py::module_::import("json").attr("dumps")(placement[key]).cast<std::string>());
    return model;
}

// A mesh's tagged vertices and clusters as the Python half gives them.
struct GivenSets {
    std::vector<int32_t> tagged;
    std::vector<io::ClusterDesc> clusters;
    std::string currentCluster;
};

// The sets of a mesh of `count` vertices when the scene-file reader would
// take them as they are (every index a vertex's, cluster names distinct,
// the current cluster one of them); otherwise none, and the mesh is
// described in full so that the reader refuses them with their place.
std::optional<GivenSets> givenSets(const py::dict &placement, int64_t count) {
    GivenSets sets;
    auto indices = [&](const py::handle &list, std::vector<int32_t> &out) {
        for (int64_t index : py::cast<std::vector<int64_t>>(list)) {
            if (index < 0 || index >= count) return false;
            out.push_back(int32_t(index));
        }
        return true;
    };
    if (placement.contains("tagged") && !indices(placement["tagged"], sets.tagged)) return std::nullopt;
    if (placement.contains("clusters")) {
        for (const py::handle &cluster : py::cast<py::list>(placement["clusters"])) {
            io::ClusterDesc given;
            given.name = py::cast<std::string>(cluster["name"]);
            for (const io::ClusterDesc &other : sets.clusters)
                if (other.name == given.name) return std::nullopt;
            if (!indices(cluster["vertices"], given.vertices)) return std::nullopt;
            sets.clusters.push_back(std::move(given));
        }
    }
    if (placement.contains("currentCluster")) {
        sets.currentCluster = py::cast<std::string>(placement["currentCluster"]);
        if (std::none_of(sets.clusters.begin(), sets.clusters.end(),
                         [&](const io::ClusterDesc &c) { return c.name == sets.currentCluster; }))
            return std::nullopt;
    }
    return sets;
}

// A live scene: models are described as a scene file would describe them,
// then built and given their effect through the scene files' own path; after
// that, frames are evaluated and points replaced on the host scene itself.
class LiveScene {
public:
    ~LiveScene() {
        HostTurn turn;
        if (owner_ != 0 && hostOwner == owner_) {
            Host::instance().closeScene();
            hostOwner = 0;
        }
    }
    LiveScene(const LiveScene &) = delete;
    LiveScene &operator=(const LiveScene &) = delete;

    explicit LiveScene(double fps) {
        document_ = {{"format", io::kSceneFormat}, {"version", io::kSceneVersion}, {"fps", fps},
                     {"models", Json::array()}};
    }

    // A saved scene, read and built with its effect restored.
    static std::unique_ptr<LiveScene> open(const std::string &path, const std::string &plugin,
                                           const std::string &description) {
        auto live = std::make_unique<LiveScene>(24);
        HostTurn turn;
        try {
            live->file_ = io::readSceneFile(path);
        } catch (const io::SceneFileError &e) {
            throw ModuleError{e.what(), cli::kExitBadInput, e.diagnostic};
        }
        live->build(plugin, description);
        if (live->file_.scene.currentFrame) live->setFrameHeld(*live->file_.scene.currentFrame);
        return live;
    }

    void addModel(Json model) {
        if (built_) throw py::value_error("models are added before the scene is built (create_effect or set_frame)");
        document_["models"].push_back(std::move(model));
    }

    // A mesh from arrays. One that the scene-file reader takes as it is (its
    // coordinates within the files' bound, each polygon of 3 vertices or
    // more, every index a vertex's) is kept as it is and stands in the
    // description with no vertices, which saves writing and reading a large
    // mesh as text; any other is described in full, so that the reader
    // refuses it with the place of what is wrong.
    void addMesh(const std::string &name, const py::array_t<double, py::array::c_style | py::array::forcecast> &vertices,
                 const std::vector<int64_t> &sizes, const std::vector<int64_t> &indices, const py::dict &placement) {
        if (built_) throw py::value_error("models are added before the scene is built (create_effect or set_frame)");
        checkPointShape(vertices, false, "vertices");
        io::MeshDesc mesh;
        const py::ssize_t count = vertices.shape(0);
        auto v = vertices.unchecked<2>();
        bool takenAsItIs = count <= INT32_MAX;
        mesh.vertices.reserve(std::size_t(count));
        for (py::ssize_t i = 0; i < count; ++i) {
            for (py::ssize_t j = 0; j < 3; ++j) {
                if (!std::isfinite(v(i, j))) throw py::value_error("vertices must be finite numbers");
                takenAsItIs = takenAsItIs && std::fabs(v(i, j)) <= io::kMaxMagnitude;
            }
            mesh.vertices.push_back({v(i, 0), v(i, 1), v(i, 2), 1.0});
        }
        for (int64_t size : sizes) takenAsItIs = takenAsItIs && size >= 3;
        for (int64_t index : indices) takenAsItIs = takenAsItIs && index >= 0 && index < count;
        std::optional<GivenSets> sets = takenAsItIs ? givenSets(placement, count) : std::nullopt;
        Json model = {{"name", name}, {"type", "mesh"}};
        if (sets) {
            model["vertices"] = Json::array();
            mesh.polygonSizes.assign(sizes.begin(), sizes.end());
            mesh.polygonVertices.assign(indices.begin(), indices.end());
            givenMeshes_[name] = {std::move(mesh), std::move(*sets)};
            py::dict placed = placement;
            for (const char *key : {"tagged", "clusters", "currentCluster"})
                if (placed.contains(key)) PyDict_DelItemString(placed.ptr(), key);
            addModel(transformKeys(std::move(model), placed));
            return;
        } else {
            model["vertices"] = pointRows(vertices, false, "vertices");
            Json polygons = Json::array();
            std::size_t next = 0;
            for (int64_t size : sizes) {
                polygons.push_back(Json(std::vector<int64_t>(indices.begin() + std::ptrdiff_t(next),
                                                             indices.begin() + std::ptrdiff_t(next + std::size_t(size)))));
                next += std::size_t(size);
            }
            model["polygons"] = std::move(polygons);
        }
        addModel(transformKeys(std::move(model), placement));
    }

    // `values`: a JSON object, as the Python half makes it.
    void createEffect(const std::string &curve, const std::string &values, const std::vector<std::pair<double, double>> &clamp,
                      const std::vector<std::string> &selection, const std::string &plugin,
                      const std::string &description) {
        if (built_) throw py::value_error("the scene is built already: create the effect before the first frame");
        Json effect = {{"curve", curve}};
        document_["selection"] = selection;
        Json given = Json::parse(values);
        if (!given.empty()) effect["values"] = std::move(given);
        if (!clamp.empty()) {
            Json keys = Json::array();
            for (const auto &[frame, value] : clamp) keys.push_back({frame, value});
            effect["clamp"] = {{"keys", keys}};
        }
        document_["effect"] = std::move(effect);
        HostTurn turn;
        try {
            parseDocument();
            build(plugin, description);
        } catch (...) {
            // Not built: the effect can be created again with other values.
            built_.reset();
            effect_ = 0;
            document_.erase("effect");
            document_.erase("selection");
            throw;
        }
    }

    void setFrame(int32_t frame) {
        HostTurn turn;
        ensureBuilt();
        setFrameHeld(frame);
    }

    int32_t frame() {
        HostTurn turn;
        return owned().currentFrame();
    }

    // New positions for a model's control points (a mesh's vertices), taken
    // from the next evaluation on.
    void setPoints(const std::string &name, const py::array_t<double, py::array::c_style | py::array::forcecast> &points,
                   std::optional<py::array_t<double, py::array::c_style | py::array::forcecast>> handles) {
        HostTurn turn;
        ensureBuilt();
        Model &model = owned().model(modelId(name));
        std::vector<geom::Point4> *vertices = vertexArray(model.base);
        if (vertices == nullptr) throw py::value_error("model \"" + name + "\" has no points");
        const bool nurbs = model.type() == ModelType::NurbsCurve || model.type() == ModelType::NurbsSurface;
        auto *spline = std::get_if<geom::SplineCurve>(&model.base);
        if (handles && (spline == nullptr || spline->type != geom::SplineType::Bezier))
            throw py::value_error("only Bezier splines have handles");
        // Everything is checked before anything changes.
        std::vector<geom::Point4> newPoints = replaced(*vertices, points, nurbs, "points", name);
        std::vector<geom::Point4> newHandles =
            handles ? replaced(spline->handles, *handles, false, "handles", name) : std::vector<geom::Point4>{};
        *vertices = std::move(newPoints);
        if (handles) spline->handles = std::move(newHandles);
        if (Mesh *mesh = std::get_if<Mesh>(&model.base)) computeNormals(*mesh);
        showInEvaluated(model);
    }

    // Global positions of the model's evaluated points (a mesh's vertices,
    // a curve's control vertices); with `to` (4 x 4, for column vectors),
    // those positions multiplied by it, in double precision, before they are
    // rounded to single.
    py::array_t<float> vertices(const std::string &name,
                                const std::optional<py::array_t<double, py::array::c_style | py::array::forcecast>> &to) {
        double m[3][4] = {};
        if (to) {
            if (to->ndim() != 2 || to->shape(0) != 4 || to->shape(1) != 4)
                throw py::value_error("the matrix must be an array of shape (4, 4)");
            auto t = to->unchecked<2>();
            for (py::ssize_t i = 0; i < 3; ++i)
                for (py::ssize_t j = 0; j < 4; ++j) {
                    if (!std::isfinite(t(i, j))) throw py::value_error("the matrix must be finite numbers");
                    m[i][j] = t(i, j);
                }
            if (t(3, 0) != 0 || t(3, 1) != 0 || t(3, 2) != 0 || t(3, 3) != 1)
                throw py::value_error("the matrix must be affine: its last row 0, 0, 0, 1");
        }
        HostTurn turn;
        ensureBuilt();
        Scene &scene = owned();
        ElementId id = modelId(name);
        const std::vector<geom::Point4> *points = vertexArray(std::as_const(scene.model(id)).evaluated);
        if (points == nullptr) return pointArray({});
        const geom::Matrix global = scene.globalMatrix(id);
        py::array_t<float> out({py::ssize_t(points->size()), py::ssize_t(3)});
        float *xyz = out.mutable_data();
        const geom::Point4 *from = points->data();
        // An affine global matrix and `to` make one matrix (row vectors in,
        // column vectors out): one product per point.
        const bool affine = global[0][3] == 0 && global[1][3] == 0 && global[2][3] == 0 && global[3][3] == 1;
        double a[3][4] = {};
        for (int i = 0; i < 3; ++i)
            for (int k = 0; k < 4; ++k) {
                for (int j = 0; j < 3; ++j) a[i][k] += m[i][j] * double(global[std::size_t(k)][std::size_t(j)]);
                if (k == 3) a[i][k] += m[i][3];
            }
        parallelChunks(points->size(), kParallelChunk, [&](std::size_t begin, std::size_t end) {
            for (std::size_t v = begin; v < end; ++v) {
                const geom::Point4 &p = from[v];
                float *o = xyz + 3 * v;
                if (to && affine) {
                    for (int i = 0; i < 3; ++i) o[i] = float(a[i][0] * p.x + a[i][1] * p.y + a[i][2] * p.z + a[i][3]);
                    continue;
                }
                const geom::Vec3 w = geom::transformPoint(global, {p.x, p.y, p.z});
                if (!to) {
                    o[0] = float(w.x), o[1] = float(w.y), o[2] = float(w.z);
                    continue;
                }
                for (int i = 0; i < 3; ++i) o[i] = float(m[i][0] * w.x + m[i][1] * w.y + m[i][2] * w.z + m[i][3]);
            }
        });
        return out;
    }

    // The model's global matrix for column vectors (the transpose of the
    // host's row-vector matrix), 4 x 4, float64.
    py::array_t<double> matrix(const std::string &name) {
        HostTurn turn;
        ensureBuilt();
        const geom::Matrix global = owned().globalMatrix(modelId(name));
        py::array_t<double> out({py::ssize_t(4), py::ssize_t(4)});
        auto o = out.mutable_unchecked<2>();
        for (py::ssize_t i = 0; i < 4; ++i)
            for (py::ssize_t j = 0; j < 4; ++j) o(i, j) = double(global[std::size_t(j)][std::size_t(i)]);
        return out;
    }

    // What the effect holds gathered, read from its records as the report
    // reads them: whether it is clamped, whether it took whole objects, and
    // per model of the scene what it considered and took (the gathered
    // vertices' indices and weights as arrays; for objects, their weight).
    py::dict gathering() {
        HostTurn turn;
        ensureBuilt();
        Scene &scene = owned();
        effect::EffectRecords records;
        const SaaStatus saved = effect::readEffectRecords(scene, effect_, records);
        flushMessages();
        if (saved != statusSuccess)
            throw ModuleError{"the effect failed to save its state (status " + std::to_string(saved) + ")",
                              cli::kExitRunFailed, {}};
        const effect::Gathering gathered = effect::gatheringOf(scene, effect_, records);
        std::map<std::string, std::pair<std::vector<int32_t>, std::vector<float>>> items;
        for (const effect::GatheredItem &item : gathered.items) {
            auto &[vertices, weights] = items[item.modelName];
            if (item.vertex >= 0) vertices.push_back(item.vertex);
            weights.push_back(item.weight);
        }
        py::dict models;
        for (const effect::ModelConsidered &m : gathered.models) {
            py::dict model;
            model["considered"] = m.considered;
            model["gathered"] = m.gathered;
            model["not_taken"] = m.notTaken.empty() ? py::none() : py::cast(m.notTaken);
            auto &[vertices, weights] = items[m.name];
            model["vertices"] = py::array_t<int32_t>(py::ssize_t(vertices.size()), vertices.data());
            model["weights"] = py::array_t<float>(py::ssize_t(weights.size()), weights.data());
            models[py::str(m.name)] = model;
        }
        py::dict out;
        out["clamped"] = gathered.clamped;
        out["objects"] = gathered.objects;
        out["models"] = models;
        out["problems"] = gathered.problems;
        return out;
    }

    // A key of the Clamp curve at the current frame (1 clamps, 0 unclamps),
    // then that frame again.
    void setClamp(bool on) {
        HostTurn turn;
        ensureBuilt();
        Scene &scene = owned();
        EffectInstance *effect = scene.findEffect(effect_);
        FunctionCurve *clamp = effect ? scene.findCurve(effect->findOperatorCurve("Clamp")) : nullptr;
        if (clamp == nullptr) throw py::value_error("the scene has no effect with a Clamp curve");
        clamp->setKey(scene.currentFrame(), on ? 1.0f : 0.0f);
        setFrameHeld(scene.currentFrame());
    }

    // A scene save, as `plovenstrand run --save` makes it.
    void save(const std::string &path) {
        HostTurn turn;
        ensureBuilt();
        Scene &scene = owned();
        std::optional<std::string> notWritten;
        SaaStatus saved = scene.saveEffects([&] {
            try {
                io::writeSceneFile(scene, file_, path);
            } catch (const io::FileError &e) {
                notWritten = e.message();
            }
        });
        flushMessages();
        if (notWritten) throw ModuleError{"cannot save " + path + ": " + *notWritten, cli::kExitOutputFailed, {}};
        if (saved != statusSuccess)
            throw ModuleError{"the effect failed to save its state (status " + std::to_string(saved) + ")",
                              cli::kExitRunFailed, {}};
    }

    std::vector<std::pair<std::string, std::string>> messages() const { return messages_; }
    std::vector<std::string> models() const {
        std::vector<std::string> names;
        for (const Json &m : document_["models"]) names.push_back(m["name"].get<std::string>());
        if (built_) {
            names.clear();
            for (const auto &[name, id] : built_->models) names.push_back(name);
        }
        return names;
    }

private:
    Scene &owned() {
        Scene *scene = Host::instance().currentScene();
        if (!built_) throw std::runtime_error("the scene is not built yet: create_effect or set_frame builds it");
        if (hostOwner != owner_ || scene == nullptr)
            throw std::runtime_error("this scene was closed: another Scene or a run took the host");
        return *scene;
    }

    void ensureBuilt() {
        if (built_) return;
        parseDocument();
        build({}, {});
    }

    // Read as one line first: laying a large mesh out costs as much as
    // reading it. Only a refused document is read again laid out as a scene
    // file, so that its error's line and column point into readable text.
    void parseDocument() {
        const std::string compact = document_.dump();
        try {
            file_ = io::parseSceneText(compact, "<scene>");
        } catch (const io::SceneFileError &) {
            try {
                file_ = io::parseSceneText(io::layoutSceneText(compact), "<scene>");
            } catch (const io::SceneFileError &e) {
                throw ModuleError{e.what(), cli::kExitBadInput, e.diagnostic};
            }
        }
        for (io::ModelDesc &m : file_.scene.models) {
            auto given = givenMeshes_.find(m.name);
            if (given == givenMeshes_.end() || m.kind != io::ModelKind::Mesh) continue;
            m.mesh = given->second.mesh;
            m.tagged = given->second.sets.tagged;
            m.clusters = given->second.sets.clusters;
            m.currentCluster = given->second.sets.currentCluster;
        }
    }

    // New points show in the evaluated geometry at once, as keyed vertices
    // do, so that a clamp at the next frame takes its rest pose from them
    // (the Clamp curve's callback runs before the geometry is rebuilt). A
    // model an effect deformed keeps its evaluated geometry until then.
    static void showInEvaluated(Model &model) {
        if (model.deformed) return;
        const std::vector<geom::Point4> *base = vertexArray(std::as_const(model).base);
        std::vector<geom::Point4> *shown = vertexArray(model.evaluated);
        if (base == nullptr || shown == nullptr || shown->size() != base->size()) return;
        *shown = *base;
        const auto *spline = std::get_if<geom::SplineCurve>(&model.base);
        auto *shownSpline = std::get_if<geom::SplineCurve>(&model.evaluated);
        if (spline != nullptr && shownSpline != nullptr && shownSpline->handles.size() == spline->handles.size())
            shownSpline->handles = spline->handles;
        if (Mesh *mesh = std::get_if<Mesh>(&model.evaluated)) computeNormals(*mesh);
    }

    ElementId modelId(const std::string &name) {
        ElementId id = built_->find(owned(), name);
        if (id == kNoElement) throw py::key_error("the scene has no model \"" + name + "\"");
        return id;
    }

    // The points given by rows in place of `points` (weights kept where rows
    // have none); throws, changing nothing, when they do not fit.
    std::vector<geom::Point4> replaced(std::vector<geom::Point4> points,
                                       const py::array_t<double, py::array::c_style | py::array::forcecast> &rows,
                                       bool weighted, const char *what, const std::string &name) {
        checkPointShape(rows, weighted, what);
        if (std::size_t(rows.shape(0)) != points.size())
            throw py::value_error("model \"" + name + "\" has " + std::to_string(points.size()) + " points, given " +
                                  std::to_string(rows.shape(0)));
        auto r = rows.unchecked<2>();
        const bool hasWeights = rows.shape(1) > 3;
        for (py::ssize_t i = 0; i < r.shape(0); ++i)
            for (py::ssize_t j = 0; j < r.shape(1); ++j)
                if (!std::isfinite(r(i, j))) throw py::value_error(std::string(what) + " must be finite numbers");
        for (py::ssize_t i = 0; i < r.shape(0); ++i) {
            geom::Point4 p{r(i, 0), r(i, 1), r(i, 2), hasWeights ? r(i, 3) : points[std::size_t(i)].w};
            for (double c : {p.x, p.y, p.z})
                if (std::fabs(c) > io::kMaxMagnitude) throw py::value_error("points must be from -1000000 to 1000000");
            if (hasWeights && !(p.w >= io::kMinWeight && p.w <= io::kMaxMagnitude))
                throw py::value_error("weights must be from 0.000001 to 1000000");
            points[std::size_t(i)] = p;
        }
        return points;
    }

    // Builds the host scene from file_ and creates (or restores) its effect.
    // The host is held.
    void build(const std::string &plugin, const std::string &description) {
        Host &host = Host::instance();
        host.reset();
        owner_ = hostOwner = ++lastOwner;
        Scene &scene = host.newScene();
        try {
            built_ = io::buildScene(file_, scene);
        } catch (const io::SceneFileError &e) {
            throw ModuleError{e.what(), cli::kExitBadInput, e.diagnostic};
        }
        if (!file_.scene.effect) return;
        const io::EffectDesc &e = *file_.scene.effect;
        const std::string folder = defaultProgramFolder();
        // As the command line does: the effect's own loops on the host's cores.
        effect::offerWorkerThreads();
        std::string error;
        const EffectType *type = host.loadEffectType(
            !description.empty() ? description : !e.description.empty() ? e.description : folder + "/effects/plovenstrand.json",
            error, !plugin.empty() ? plugin : !e.plugin.empty() ? e.plugin : folder + "/libplovenstrand_d101.so");
        if (type == nullptr)
            throw ModuleError{"cannot load the effect plug-in: " + error, cli::kExitPluginNotLoaded, {}};
        SaaStatus created;
        const std::size_t firstMessage = messages_.size();
        try {
            created = io::createEffect(file_, *built_, scene, *type, &effect_);
        } catch (const io::SceneFileError &ex) {
            flushMessages();
            throw ModuleError{ex.what(), cli::kExitBadInput, ex.diagnostic};
        }
        flushMessages();
        if (effect_ == 0 || created != statusSuccess) {
            // The effect's own reasons first, as the command line prints them.
            std::string text;
            for (std::size_t i = firstMessage; i < messages_.size(); ++i)
                text += messages_[i].first + ": " + messages_[i].second + "\n";
            const std::string status = created == statusDeclined ? "124, declined"
                                       : created == statusFailed ? "95, failed"
                                                                 : std::to_string(created);
            throw ModuleError{text + "the effect " + type->description.name + " was not " +
                                  (e.icon.empty() ? "created" : "restored") + " (status " + status + ")",
                              created == statusDeclined ? cli::kExitDeclined : cli::kExitRunFailed, {}};
        }
    }

    // Evaluates a frame with the host held, without the GIL.
    void setFrameHeld(int32_t frame) {
        Scene &scene = owned();
        {
            GilReleased released;
            scene.setCurrentFrame(frame);
        }
        flushMessages();
    }

    void flushMessages() {
        const auto &log = Host::instance().statusLog();
        for (; seen_ < log.size(); ++seen_) messages_.push_back(statusLine(log[seen_]));
    }

    Json document_;
    // A mesh kept out of document_, with its tagged vertices and clusters.
    struct GivenMesh {
        io::MeshDesc mesh;
        GivenSets sets;
    };
    std::map<std::string, GivenMesh> givenMeshes_;  // by name
    io::SceneFile file_;
    std::optional<io::BuiltScene> built_;
    CustomContext effect_ = 0;
    uint64_t owner_ = 0;
    std::size_t seen_ = 0;
    std::vector<std::pair<std::string, std::string>> messages_;
};


}  // namespace

PYBIND11_MODULE(_native, m) {
    m.doc() = "The native half of plovenstrand: the host and the effect, in-process.";

    m.def("_set_error_type", [](py::object type) { errorType = std::move(type); });
    // Where the program, the plug-in and effects/plovenstrand.json were built.
    m.attr("program_folder") = defaultProgramFolder();
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const ModuleError &e) {
            py::object error = toError(e);
            PyErr_SetObject(errorType.ptr(), error.ptr());
        }
    });

    // The scene closes while the plug-in's own statics still live.
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        HostTurn turn;
        Host::instance().closeScene();
        hostOwner = 0;
    }));

    py::class_<RunOutput>(m, "RunOutput")
        .def_readonly("exit_code", &RunOutput::exitCode)
        .def_readonly("output", &RunOutput::output)
        .def_readonly("errors", &RunOutput::errors)
        .def_property_readonly("frames", &RunOutput::frames)
        .def_property_readonly("models", &RunOutput::models)
        .def_property_readonly("messages", &RunOutput::messages)
        .def_property_readonly("gathered", &RunOutput::gathered)
        .def_property_readonly("considered", &RunOutput::considered)
        .def("vertices", &RunOutput::vertices, py::arg("model"), py::arg("frame"))
        .def("error", &RunOutput::error);

    m.def(
        "run",
        [](const std::string &path, std::optional<std::pair<int, int>> frames, std::optional<int> frameLimit,
           const std::string &outDir, bool obj, bool pc2, bool skin, bool render, std::pair<int, int> renderSize,
           bool weights, const std::string &report, const std::string &trace, std::vector<std::string> faults,
           const std::string &save, const std::string &plugin, const std::string &description,
           const std::string &values, std::optional<long long> threads) {
            cli::RunOptions options;
            options.scenePath = path;
            options.frames = frames;
            options.frameLimit = frameLimit;
            options.outDir = outDir;
            options.obj = obj;
            options.pc2 = pc2;
            options.skin = skin;
            options.render = render;
            options.renderSize = renderSize;
            options.weights = weights;
            options.reportPath = report;
            options.trace = trace;
            options.faults = std::move(faults);
            options.savePath = save;
            options.pluginPath = plugin;
            options.descriptionPath = description;
            return runFile(std::move(options), values, threads);
        },
        py::arg("path"), py::arg("frames"), py::arg("frame_limit"), py::arg("out_dir"), py::arg("obj"), py::arg("pc2"),
        py::arg("skin"), py::arg("render"), py::arg("render_size"), py::arg("weights"), py::arg("report"),
        py::arg("trace"), py::arg("fail"), py::arg("save"), py::arg("plugin"), py::arg("description"),
        py::arg("values"), py::arg("threads"));

    py::class_<LiveScene>(m, "Scene")
        .def(py::init<double>(), py::arg("fps") = 24.0)
        .def_static("open", &LiveScene::open, py::arg("path"), py::arg("plugin") = "", py::arg("description") = "")
        .def(
            "add_mesh",
            [](LiveScene &self, const std::string &name, py::array_t<double, py::array::c_style | py::array::forcecast> vertices,
               const std::vector<std::vector<int32_t>> &polygons, const py::dict &placement) {
                std::vector<int64_t> sizes, indices;
                for (const std::vector<int32_t> &polygon : polygons) {
                    sizes.push_back(int64_t(polygon.size()));
                    indices.insert(indices.end(), polygon.begin(), polygon.end());
                }
                self.addMesh(name, vertices, std::move(sizes), std::move(indices), placement);
            },
            py::arg("name"), py::arg("vertices"), py::arg("polygons"), py::arg("placement"))
        .def(
            "add_mesh_flat",
            [](LiveScene &self, const std::string &name, py::array_t<double, py::array::c_style | py::array::forcecast> vertices,
               py::array_t<int64_t, py::array::c_style | py::array::forcecast> sizes,
               py::array_t<int64_t, py::array::c_style | py::array::forcecast> indices, const py::dict &placement) {
                if (sizes.ndim() != 1 || indices.ndim() != 1)
                    throw py::value_error("the polygon sizes and their vertex indices must be flat arrays");
                const int64_t *size = sizes.data();
                py::ssize_t total = 0;
                for (py::ssize_t i = 0; i < sizes.shape(0); ++i) {
                    if (size[i] < 0 || size[i] > indices.shape(0) - total)
                        throw py::value_error("the polygon sizes must add up to the number of vertex indices");
                    total += size[i];
                }
                if (total != indices.shape(0))
                    throw py::value_error("the polygon sizes must add up to the number of vertex indices");
                self.addMesh(name, vertices, std::vector<int64_t>(size, size + sizes.shape(0)),
                             std::vector<int64_t>(indices.data(), indices.data() + indices.shape(0)), placement);
            },
            py::arg("name"), py::arg("vertices"), py::arg("sizes"), py::arg("indices"), py::arg("placement"))
        .def(
            "add_curve",
            [](LiveScene &self, const std::string &name, py::array_t<double, py::array::c_style | py::array::forcecast> points,
               const std::string &kind, int degree, std::optional<std::vector<double>> knots,
               std::optional<py::array_t<double, py::array::c_style | py::array::forcecast>> handles, bool closed,
               std::optional<int> step, const py::dict &placement) {
                Json model = {{"name", name}};
                if (kind == "nurbs") {
                    model["type"] = "nurbs-curve";
                    model["degree"] = degree;
                    model["vertices"] = pointRows(points, true, "points");
                    if (knots) model["knots"] = *knots;
                } else if (kind == "bezier" || kind == "linear") {
                    if (knots) throw py::value_error("only NURBS curves have knots");
                    model["type"] = "spline";
                    model["splineType"] = kind;
                    model["vertices"] = pointRows(points, false, "points");
                    if (handles) model["handles"] = pointRows(*handles, false, "handles");
                } else {
                    throw py::value_error("kind must be \"nurbs\", \"bezier\" or \"linear\", not \"" + kind + "\"");
                }
                model["closed"] = closed;
                if (step) model["step"] = *step;
                self.addModel(transformKeys(std::move(model), placement));
            },
            py::arg("name"), py::arg("points"), py::arg("kind"), py::arg("degree"), py::arg("knots"), py::arg("handles"),
            py::arg("closed"), py::arg("step"), py::arg("placement"))
        .def(
            "add_null",
            [](LiveScene &self, const std::string &name, const py::dict &placement) {
                self.addModel(transformKeys({{"name", name}, {"type", "null"}}, placement));
            },
            py::arg("name"), py::arg("placement"))
        .def("create_effect", &LiveScene::createEffect, py::arg("curve"), py::arg("values"), py::arg("clamp"),
             py::arg("selection"), py::arg("plugin") = "", py::arg("description") = "")
        .def("matrix", &LiveScene::matrix, py::arg("model"))
        .def("gathering", &LiveScene::gathering)
        .def("set_frame", &LiveScene::setFrame, py::arg("frame"))
        .def_property_readonly("frame", &LiveScene::frame)
        .def("set_points", &LiveScene::setPoints, py::arg("model"), py::arg("points"), py::arg("handles") = py::none())
        .def("vertices", &LiveScene::vertices, py::arg("model"), py::arg("to") = py::none())
        .def("clamp", [](LiveScene &self) { self.setClamp(true); })
        .def("unclamp", [](LiveScene &self) { self.setClamp(false); })
        .def("save", &LiveScene::save, py::arg("path"))
        .def_property_readonly("messages", &LiveScene::messages)
        .def_property_readonly("models", &LiveScene::models);
}
