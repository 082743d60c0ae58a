/*
 * Turns the effect's records into a flat list of gathered items and a tally for each model of the
 * scene, then presents both as colours, a report file or a line of text. gatheringOf builds the
 * Gathering, and the functions after it only read it. What was taken comes from the records, while
 * the reasons for leaving a model alone are worked out again from the effect's values and the
 * scene as they stand at the call. Where the two disagree, the records win.
 */
#include "gathering.h"
#include "wholeFile.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>

namespace saahost::effect {

namespace {

// A value of that name but of another type is passed over, so the fallback covers both a missing
// and a mistyped setting.
bool stateValue(const EffectInstance &effect, const char *name, bool fallback) {
    for (const CustomValue &v : effect.values)
        if (v.name == name && v.setting.type == ValueType::State) return v.setting.state != 0;
    return fallback;
}

// Why the gathering's rules left a model alone, or "" when they would test
// it against the volume; `considered` is how many of its vertices they test.
std::string ruleOut(Scene &scene, const EffectInstance &effect, const Model &model, bool objects, long &considered) {
    // Set at once, so every early return with a reason leaves a count of 0 unless a later step has
    // raised it.
    considered = 0;
    const bool sceneScope = !stateValue(effect, "targetSelected", false);
    const auto &selection = scene.selection();
    if (!sceneScope && std::find(selection.begin(), selection.end(), model.id()) == selection.end())
        return "not in the selection";
    // Visibility matters only when the whole scene is the target: a hidden model that is selected
    // still goes on to the later tests.
    if (sceneScope && stateValue(effect, "visibleOnly", true) && !model.nodeVisible) return "hidden";
    if (model.id() == effect.icon || model.algorithm == SAA_ALGORITHM_EFFECT_ICON) return "excluded: an effect's icon";
    if (model.id() == effect.arguments[1]) return "excluded: the reference curve";
    // Whole objects stop here, so nulls and models without vertices still count as one candidate
    // each.
    if (objects) {
        considered = 1;
        return {};
    }
    if (model.type() == ModelType::Null) return "a null";
    const Shape &base = model.shape(Geometry::Base);
    const long n = vertexCount(base);
    if (n == 0) return "no vertices";
    // The cluster setting is tested before the tag setting and returns in every case, so with both
    // on the tags are not looked at.
    if (stateValue(effect, "targetCluster", false)) {
        const Cluster *cluster = const_cast<Scene &>(scene).findCluster(model.currentCluster);
        if (cluster == nullptr) return "no current cluster";
        if (cluster->vertices.empty()) return "an empty current cluster";
        considered = long(cluster->vertices.size());
        return {};
    }
    if (stateValue(effect, "taggedOnly", false)) {
        considered = long(std::count_if(model.tagged.begin(), model.tagged.end(), [](SaaBoolean t) { return t != 0; }));
        if (considered == 0) return "not tagged";
        return {};
    }
    considered = n;
    return {};
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles inner quotes:
// a"b becomes "a""b".
std::string csvField(const std::string &text) {
    if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

}  // namespace

// An unknown context gives a default Gathering, not clamped and without items, models or even the
// records' problems.
Gathering gatheringOf(Scene &scene, CustomContext context, const EffectRecords &records) {
    Gathering out;
    const EffectInstance *effect = scene.findEffect(context);
    if (effect == nullptr) return out;
    out.clamped = records.clamped;
    out.objects = records.wholeObjects;
    out.problems = records.problems;
    auto gather = [&](ElementId model, const std::string &name, int32_t vertex, int32_t frame, float ratio, float weight,
                      const geom::Vec3 &rest) {
        GatheredItem item;
        item.model = model;
        item.modelName = name;
        item.vertex = vertex;
        item.frame = frame;
        item.ratio = ratio;
        item.weight = weight;
        item.rest[0] = rest.x, item.rest[1] = rest.y, item.rest[2] = rest.z;
        out.items.push_back(std::move(item));
    };
    for (const ModelRecords &model : records.models)
        for (const VertexRecord &v : model.vertices) gather(model.model, model.name, v.vertex, v.frame, v.ratio, v.weight, v.rest);
    // Vertex -1 marks a whole object; the colours and both report formats test for a negative
    // vertex to tell the two kinds apart.
    for (const ObjectRecord &object : records.objects)
        gather(object.object, object.name, -1, object.frame, object.ratio, object.weight, object.rest);

    // Counts items by model so that each scene model can look up its total below. Items of a model
    // that has left the scene stay in the list but get no entry among the models.
    std::map<ElementId, long> gathered;
    for (const GatheredItem &item : out.items) ++gathered[item.model];
    for (ElementId id : scene.models()) {
        const Model *model = scene.findModel(id);
        if (model == nullptr) continue;
        ModelConsidered m;
        m.model = id;
        m.name = model->name();
        m.notTaken = ruleOut(scene, *effect, *model, out.objects, m.considered);
        m.gathered = gathered.count(id) ? gathered[id] : 0;
        // The order sets which reason is kept. Anything gathered clears the reason, even if the
        // rules would exclude the model now; an effect that is not clamped replaces any rule's
        // reason; only a model that passed the rules and still gave nothing is called outside the
        // volume.
        if (m.gathered > 0) m.notTaken.clear();
        else if (!out.clamped) m.notTaken = "the effect is not clamped";
        else if (m.notTaken.empty()) m.notTaken = "outside the volume";
        out.models.push_back(std::move(m));
    }
    return out;
}

void weightColour(float weight, float rgb[3]) {
    // A perceptually even ramp, readable on light and dark backgrounds.
    static const float stops[5][3] = {
        {0.27f, 0.00f, 0.33f}, {0.23f, 0.32f, 0.55f}, {0.13f, 0.57f, 0.55f}, {0.37f, 0.79f, 0.38f}, {0.99f, 0.91f, 0.14f}};
    // The negated comparison also sends NaN to 0, which keeps the index below in range.
    const float w = !(weight > 0.0f) ? 0.0f : weight > 1.0f ? 1.0f : weight;
    const float at = w * 4.0f;
    // The cap at 3 leaves a next stop to blend towards. Weight 1 gives at = 4, i = 3 and f = 1,
    // exactly the last stop; weight 0.6 gives at = 2.4, so 40 percent of the way from the third
    // stop to the fourth.
    const int i = std::min(3, int(at));
    const float f = at - float(i);
    for (int c = 0; c < 3; ++c) rgb[c] = stops[i][c] + f * (stops[i + 1][c] - stops[i][c]);
}

std::vector<float> vertexColours(const Gathering &gathering, ElementId model, std::size_t vertexCount) {
    std::vector<float> rgb;
    for (const GatheredItem &item : gathering.items) {
        if (item.model != model) continue;
        // The grey fill waits for the first matching item, so an empty result tells the caller
        // that nothing of this model was gathered.
        if (rgb.empty()) rgb.assign(vertexCount * 3, kNotGatheredGrey);
        float c[3];
        weightColour(item.weight, c);
        // An object takes its weight's colour all over.
        const std::size_t first = item.vertex < 0 ? 0 : std::size_t(item.vertex);
        const std::size_t last = item.vertex < 0 ? vertexCount : first + 1;
        // The second bound drops a recorded vertex beyond the caller's count instead of writing
        // past the end of the array.
        for (std::size_t v = first; v < last && v < vertexCount; ++v) std::copy(c, c + 3, &rgb[3 * v]);
    }
    return rgb;
}

void writeGatheringReport(const Gathering &gathering, const std::string &path) {
    std::ostringstream file;
    // The match is case-sensitive and needs the full ".json" ending; any other path gets CSV.
    const bool json = path.size() >= 5 && path.compare(path.size() - 5, 5, ".json") == 0;
    if (json) {
        nlohmann::ordered_json doc;
        doc["clamped"] = gathering.clamped;
        doc["target"] = gathering.objects ? "objects" : "vertices";
        doc["gathered"] = nlohmann::json::array();
        for (const GatheredItem &item : gathering.items) {
            nlohmann::ordered_json row;
            row["model"] = item.modelName;
            // An object's row has no vertex key, and an item without a frame has no frame key; the
            // CSV leaves those cells empty instead.
            if (item.vertex >= 0) row["vertex"] = item.vertex;
            if (item.frame >= 0) row["frame"] = item.frame;
            row["ratio"] = item.ratio;
            row["weight"] = item.weight;
            row["rest"] = {item.rest[0], item.rest[1], item.rest[2]};
            doc["gathered"].push_back(std::move(row));
        }
        doc["models"] = nlohmann::json::array();
        for (const ModelConsidered &m : gathering.models) {
            nlohmann::ordered_json row;
            row["model"] = m.name;
            row["considered"] = m.considered;
            row["gathered"] = m.gathered;
            if (!m.notTaken.empty()) row["notTaken"] = m.notTaken;
            doc["models"].push_back(std::move(row));
        }
        file << doc.dump(1) << '\n';
    } else {
        // Nine significant digits are enough to read a float back exactly.
        file << "model,vertex,frame,ratio,weight,rest_x,rest_y,rest_z,not_taken\n" << std::setprecision(9);
        for (const GatheredItem &item : gathering.items) {
            file << csvField(item.modelName) << ',';
            if (item.vertex >= 0) file << item.vertex;
            file << ',';
            if (item.frame >= 0) file << item.frame;
            // The rest position is held in doubles and gets 12 digits, then the precision returns
            // to 9 for the next row's ratio. The closing comma leaves not_taken empty.
            file << ',' << item.ratio << ',' << item.weight << ',' << std::setprecision(12)
                 << item.rest[0] << ',' << item.rest[1] << ',' << item.rest[2] << std::setprecision(9) << ",\n";
        }
        // Only models with nothing gathered get a row of their own here. The eight commas skip the
        // columns between the name and not_taken, the ninth.
        for (const ModelConsidered &m : gathering.models)
            if (m.gathered == 0) file << csvField(m.name) << ",,,,,,,," << csvField(m.notTaken) << '\n';
    }
    // The whole text is built in memory first, so the file is not touched until the report is
    // complete.
    io::writeWholeFile(path, file.str());
}

std::string gatheringSummary(const Gathering &gathering, std::size_t maxModels) {
    std::ostringstream out;
    std::size_t shown = 0, left = 0;
    for (const ModelConsidered &m : gathering.models) {
        if (m.considered == 0 && m.gathered == 0) continue;  // never tested against the volume
        // Only models that passed the test above use up the limit. With a limit of 8 and ten such
        // models, eight are listed and the line ends in "and 2 more models".
        if (shown == maxModels) {
            ++left;
            continue;
        }
        out << (shown++ ? ", " : "") << m.name << ' ' << m.gathered << " of " << m.considered;
        // A count such as "0 of 4" already tells that the model lay outside the volume, so only
        // other reasons are spelled out.
        if (!m.notTaken.empty() && m.notTaken != "outside the volume") out << " (" << m.notTaken << ')';
    }
    if (left > 0) out << " and " << left << " more model" << (left == 1 ? "" : "s");
    return out.str();
}

}  // namespace saahost::effect
