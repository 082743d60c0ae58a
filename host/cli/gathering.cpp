/*
 * Reads back which vertices or objects an effect has gathered, from the binary records kept as
 * user data on its icon, and reports them as colours, a CSV or JSON file, or a line of text.
 * readGathering fills a Gathering: it decodes the records, weighs each item by the effect's
 * falloff, then gives each model in the scene a count and, where nothing was taken, a reason. The
 * other public functions work on that finished Gathering or on a single weight and need no scene.
 * A record that fails its checks adds a message to the problems and no items.
 */
#include "gathering.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>

namespace saahost::cli {

namespace {

// Record layouts the effect writes (native byte order).
constexpr std::size_t kVertexHeaderSize = 76;  // version 3: version, rest inverse, count, vertex count
// The version's 4 bytes and 64 for the inverse put the count at 68; the vertex count takes the
// last 4 of the 76.
constexpr std::size_t kVertexHeaderCount = 68;
// The fields start at 0, 4, 8, 40 and 44: four doubles fill bytes 8 to 39, and the frame ends the
// record at 48.
constexpr std::size_t kPointSize = 48;         // index, reserved, rest x y z w (doubles), ratio, frame
constexpr std::size_t kObjectRecordSize = 80;  // version 4
constexpr std::size_t kObjectPosition = 52, kObjectRatio = 68, kObjectFrame = 72;
constexpr std::size_t kVolumeFrameCount = 4;   // in the volume's record, after its version

template <class T>
T readAt(const std::vector<uint8_t> &bytes, std::size_t offset) {
    // Copying the bytes avoids a misaligned read. The offset is not checked here, so callers test
    // the record's size first.
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

std::string tagOf(int32_t resultIndex, const char *name) {
    // Eight hexadecimal digits and the terminator fill the buffer exactly; index 10 gives the
    // prefix "0000000A".
    char prefix[9];
    std::snprintf(prefix, sizeof prefix, "%08X", unsigned(resultIndex));
    return prefix + std::string(name);
}

const UserDataRecord *recordOf(const Element &icon, const std::string &tag) {
    auto it = icon.userData.find(tag);
    // readAt swaps no bytes, so a record in the other byte order counts as absent.
    return it == icon.userData.end() || it->second.otherByteOrder ? nullptr : &it->second;
}

bool stateValue(const EffectInstance &effect, const char *name, bool fallback) {
    for (const CustomValue &v : effect.values)
        if (v.name == name && v.setting.type == ValueType::State) return v.setting.state != 0;
    return fallback;
}

// How many frames the effect's volume has now, or -1 when its record does
// not say.
int32_t volumeFrameCount(const Element &icon) {
    const UserDataRecord *volume = recordOf(icon, "HVNRefModelData");
    // The version and the count after it take 8 bytes; a shorter record cannot give the count.
    if (volume == nullptr || volume->bytes.size() < kVolumeFrameCount + 4) return -1;
    return readAt<int32_t>(volume->bytes, kVolumeFrameCount);
}

// Whether the effect would restore a gathered point or object: a rest
// position that is not finite, or a ratio outside 0..1, marks a damaged
// record, which the effect refuses and never moves by.
bool soundItem(const GatheredItem &item) {
    // A NaN ratio needs no test of its own, because both comparisons are false for it.
    return std::isfinite(item.rest[0]) && std::isfinite(item.rest[1]) && std::isfinite(item.rest[2]) &&
           item.ratio >= 0.0f && item.ratio <= 1.0f;
}

// The object a constraint null of the effect leads.
ElementId objectLedBy(Scene &scene, ElementId null) {
    // The null must be among a relation's active elements; the first such relation with a passive
    // element decides, by its first one.
    for (const Relation &r : scene.relations())
        if (std::find(r.active.begin(), r.active.end(), null) != r.active.end() && !r.passive.empty())
            return r.passive.front();
    return kNoElement;
}

// Appends all points of one model or none of them. The index picks the two records by their tag,
// and a failure leaves a message in out.problems.
void readVertexRecords(Scene &scene, const Element &icon, int32_t index, ElementId model, Gathering &out) {
    const UserDataRecord *header = recordOf(icon, tagOf(index, "HVNSelElemVData"));
    const UserDataRecord *points = recordOf(icon, tagOf(index, "HVNSelVertices"));
    const Model *m = scene.findModel(model);
    const std::string name = m != nullptr ? m->name() : "result " + std::to_string(index);
    if (header == nullptr || points == nullptr || header->bytes.size() != kVertexHeaderSize ||
        readAt<int32_t>(header->bytes, 0) != 3) {
        out.problems.push_back("no readable vertex records for " + name);
        return;
    }
    const int32_t count = readAt<int32_t>(header->bytes, kVertexHeaderCount);
    // The exact size keeps the loop's reads inside the buffer: 3 points need 144 bytes. The sign
    // is tested first, as a negative count would turn into a huge size.
    if (count < 0 || points->bytes.size() != std::size_t(count) * kPointSize) {
        out.problems.push_back("the vertex records of " + name + " disagree on their count");
        return;
    }
    // A damaged point drops the whole record, as the effect refuses it.
    const std::size_t firstItem = out.items.size();
    out.items.reserve(firstItem + std::size_t(count));
    for (int32_t k = 0; k < count; ++k) {
        const std::size_t at = std::size_t(k) * kPointSize;
        GatheredItem item;
        item.model = model;
        item.modelName = name;
        item.vertex = readAt<int32_t>(points->bytes, at);
        for (int c = 0; c < 3; ++c) item.rest[c] = readAt<double>(points->bytes, at + 8 + 8 * std::size_t(c));
        item.ratio = readAt<float>(points->bytes, at + 40);
        item.frame = readAt<int32_t>(points->bytes, at + 44);
        if (!soundItem(item)) {
            // Cuts the list back to its length before this record, which keeps the items of models
            // read earlier.
            out.items.resize(firstItem);
            out.problems.push_back("the vertex records of " + name + " are damaged");
            return;
        }
        out.items.push_back(std::move(item));
    }
}

// Adds at most one item, for the object as a whole, so the item's vertex keeps its default.
void readObjectRecord(Scene &scene, const Element &icon, int32_t index, ElementId null, Gathering &out) {
    const ElementId object = objectLedBy(scene, null);
    const Model *m = scene.findModel(object);
    if (m == nullptr) return;  // its object is gone: nothing moves
    const UserDataRecord *record = recordOf(icon, tagOf(index, "HVNSelElemOData"));
    if (record == nullptr || record->bytes.size() != kObjectRecordSize) {
        out.problems.push_back("no readable object record for " + m->name());
        return;
    }
    GatheredItem item;
    item.model = object;
    item.modelName = m->name();
    // These are floats at 52, 56 and 60, unlike the doubles of the point records.
    for (int c = 0; c < 3; ++c) item.rest[c] = readAt<float>(record->bytes, kObjectPosition + 4 * std::size_t(c));
    item.ratio = readAt<float>(record->bytes, kObjectRatio);
    item.frame = readAt<int32_t>(record->bytes, kObjectFrame);
    if (!soundItem(item)) {
        out.problems.push_back("the object record of " + m->name() + " is damaged");
        return;
    }
    out.items.push_back(item);
}

// Why the gathering's rules left a model alone, or "" when they would test
// it against the volume; `considered` is how many of its vertices they test.
std::string ruleOut(Scene &scene, const EffectInstance &effect, const Model &model, bool objects, long &considered) {
    // The tests run in order and the first that applies gives the reason, so an icon that is also
    // hidden is reported as "hidden". An early return leaves the count at 0, which
    // gatheringSummary uses to pass over the model.
    considered = 0;
    const bool sceneScope = !stateValue(effect, "targetSelected", false);
    const auto &selection = scene.selection();
    if (!sceneScope && std::find(selection.begin(), selection.end(), model.id()) == selection.end())
        return "not in the selection";
    // Visibility matters only when the whole scene is the target; a hidden model in the selection
    // passes on to the next rules.
    if (sceneScope && stateValue(effect, "visibleOnly", true) && !model.nodeVisible) return "hidden";
    if (model.id() == effect.icon || model.algorithm == SAA_ALGORITHM_EFFECT_ICON) return "excluded: an effect's icon";
    if (model.id() == effect.arguments[1]) return "excluded: the reference curve";
    if (objects) {
        // An object counts as one item, and the rules below on nulls, vertices, clusters and tags
        // do not apply to it.
        considered = 1;
        return {};
    }
    if (model.type() == ModelType::Null) return "a null";
    const Shape &base = model.shape(Geometry::Base);
    const long n = vertexCount(base);
    if (n == 0) return "no vertices";
    // The cluster rule returns in every case, so the tags are not looked at when both settings are
    // on.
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

std::string csvField(const std::string &text) {
    // Text with a comma, a quote or a line break is quoted and its quotes doubled: a"b becomes
    // "a""b".
    if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

}  // namespace

// The records are read inside the callback given to saveEffects, and `during` runs there last,
// when `out` is already filled. Without an effect, `during` still runs and `out` stays empty.
SaaStatus readGathering(Scene &scene, CustomContext context, Gathering &out, const std::function<void()> &during) {
    out = Gathering{};
    const EffectInstance *effect = scene.findEffect(context);
    if (effect == nullptr) {
        if (during) during();
        return statusSuccess;
    }
    const ElementId iconId = effect->icon;
    return scene.saveEffects([&] {
        // The effect is looked up again here rather than reached through the pointer from before
        // the save.
        const EffectInstance *e = scene.findEffect(context);
        const Element *icon = e != nullptr ? scene.find(iconId) : nullptr;
        if (icon != nullptr) {
            out.objects = stateValue(*e, "targetObject", false);
            // The entry's presence alone is the flag; its content is not read.
            out.clamped = icon->userData.count("HVNEffectClamped") > 0;
            if (out.clamped) {
                // Result indexes: list 0 after its placeholder, then list 1.
                const auto &vertexModels = e->results[0];
                const auto &nulls = e->results[1];
                // Entry 0 is the placeholder. An entry equal to the icon is skipped but still uses
                // up its index, because the record tags go by position.
                for (std::size_t k = 1; k < vertexModels.size(); ++k)
                    if (vertexModels[k] != iconId)
                        readVertexRecords(scene, *icon, int32_t(k), vertexModels[k], out);
                // The second list's indexes go on after the first: with 3 entries there, index 3
                // is this list's placeholder and its first null has index 4.
                for (std::size_t k = 1; k < nulls.size(); ++k)
                    if (nulls[k] != iconId)
                        readObjectRecord(scene, *icon, int32_t(vertexModels.size() + k), nulls[k], out);
            }
            // A stored frame that is not one of the volume's (a record of an
            // older version, or a damaged one) is followed by no frame: the
            // effect moves such a point with the curve as a whole.
            const int32_t frameCount = volumeFrameCount(*icon);
            // With 10 frames, 9 stays and 10 becomes -1. When the count is unknown (-1), only
            // negative frames are changed.
            for (GatheredItem &item : out.items)
                if (item.frame < 0 || (frameCount >= 0 && item.frame >= frameCount)) item.frame = -1;
            // The weights come from the effect's present settings and the stored ratios; the
            // records hold no weight.
            const FalloffOptions falloff = falloffOptionsOf(*e);
            for (GatheredItem &item : out.items) item.weight = falloffWeight(falloff, item.ratio);

            std::map<ElementId, long> gathered;
            for (const GatheredItem &item : out.items) ++gathered[item.model];
            for (ElementId id : scene.models()) {
                const Model *model = scene.findModel(id);
                if (model == nullptr) continue;
                ModelConsidered m;
                m.model = id;
                m.name = model->name();
                m.notTaken = ruleOut(scene, *e, *model, out.objects, m.considered);
                m.gathered = gathered.count(id) ? gathered[id] : 0;
                // What the records show outweighs the rules: a model with gathered items gets no
                // reason even if a rule would now leave it out. Without a clamp, that fact
                // replaces whatever reason ruleOut gave.
                if (m.gathered > 0) m.notTaken.clear();
                else if (!out.clamped) m.notTaken = "the effect is not clamped";
                else if (m.notTaken.empty()) m.notTaken = "outside the volume";
                out.models.push_back(std::move(m));
            }
        }
        if (during) during();
    });
}

void weightColour(float weight, float rgb[3]) {
    // A perceptually even ramp, readable on light and dark backgrounds.
    static const float stops[5][3] = {
        {0.27f, 0.00f, 0.33f}, {0.23f, 0.32f, 0.55f}, {0.13f, 0.57f, 0.55f}, {0.37f, 0.79f, 0.38f}, {0.99f, 0.91f, 0.14f}};
    // The negated test also sends NaN to 0, which keeps the index below in range.
    const float w = !(weight > 0.0f) ? 0.0f : weight > 1.0f ? 1.0f : weight;
    const float at = w * 4.0f;
    // Weight 0.3 gives 1.2, a fifth of the way from stop 1 to stop 2. Weight 1 gives 4, so the
    // limit of 3 makes it the end of the last pair instead of reading past the table.
    const int i = std::min(3, int(at));
    const float f = at - float(i);
    for (int c = 0; c < 3; ++c) rgb[c] = stops[i][c] + f * (stops[i + 1][c] - stops[i][c]);
}

std::vector<float> vertexColours(const Gathering &gathering, ElementId model, std::size_t vertexCount) {
    std::vector<float> rgb;
    for (const GatheredItem &item : gathering.items) {
        if (item.model != model) continue;
        // The grey is filled in at the model's first item, so a model without items returns an
        // empty list, not a grey one.
        if (rgb.empty()) rgb.assign(vertexCount * 3, kNotGatheredGrey);
        float c[3];
        weightColour(item.weight, c);
        // An object takes its weight's colour all over.
        const std::size_t first = item.vertex < 0 ? 0 : std::size_t(item.vertex);
        const std::size_t last = item.vertex < 0 ? vertexCount : first + 1;
        // The second bound skips a recorded vertex number beyond the size the caller gave.
        for (std::size_t v = first; v < last && v < vertexCount; ++v) std::copy(c, c + 3, &rgb[3 * v]);
    }
    return rgb;
}

bool writeGatheringReport(const Gathering &gathering, const std::string &path, std::string &error) {
    std::ofstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot write " + path;
        return false;
    }
    // The ending is matched in lower case only; every other path gets CSV.
    const bool json = path.size() >= 5 && path.compare(path.size() - 5, 5, ".json") == 0;
    if (json) {
        nlohmann::ordered_json doc;
        doc["clamped"] = gathering.clamped;
        doc["target"] = gathering.objects ? "objects" : "vertices";
        doc["gathered"] = nlohmann::json::array();
        for (const GatheredItem &item : gathering.items) {
            nlohmann::ordered_json row;
            row["model"] = item.modelName;
            // Objects have no "vertex" key, and items that follow no frame have no "frame" key.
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
        // Nine digits bring a float back exactly. The precision stays set on the stream, so each
        // row raises it to 12 for the rest position and puts it back.
        file << "model,vertex,frame,ratio,weight,rest_x,rest_y,rest_z,not_taken\n" << std::setprecision(9);
        for (const GatheredItem &item : gathering.items) {
            file << csvField(item.modelName) << ',';
            if (item.vertex >= 0) file << item.vertex;
            file << ',';
            if (item.frame >= 0) file << item.frame;
            file << ',' << item.ratio << ',' << item.weight << ',' << std::setprecision(12)
                 << item.rest[0] << ',' << item.rest[1] << ',' << item.rest[2] << std::setprecision(9) << ",\n";
        }
        for (const ModelConsidered &m : gathering.models)
            if (m.gathered == 0) file << csvField(m.name) << ",,,,,,,," << csvField(m.notTaken) << '\n';
    }
    // Closing flushes what is still buffered, so a write that fails only then is caught by the
    // test below.
    file.close();
    if (!file) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

std::string gatheringSummary(const Gathering &gathering, std::size_t maxModels) {
    std::ostringstream out;
    std::size_t shown = 0, left = 0;
    for (const ModelConsidered &m : gathering.models) {
        if (m.considered == 0 && m.gathered == 0) continue;  // never tested against the volume
        // Models past the limit are only counted, for the "and 2 more models" at the end.
        if (shown == maxModels) {
            ++left;
            continue;
        }
        out << (shown++ ? ", " : "") << m.name << ' ' << m.gathered << " of " << m.considered;
        // "outside the volume" is left out, as a count such as "0 of 120" already says it.
        if (!m.notTaken.empty() && m.notTaken != "outside the volume") out << " (" << m.notTaken << ')';
    }
    if (left > 0) out << " and " << left << " more model" << (left == 1 ? "" : "s");
    return out.str();
}

}  // namespace saahost::cli
