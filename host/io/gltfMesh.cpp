#include "gltfMesh.h"

#include "ioHelpers.h"
#include "jsonText.h"
#include "sceneReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <tiny_gltf.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

namespace saahost::io {

namespace {

namespace fs = std::filesystem;

// Deeper nesting than any glTF file needs, as for scene files: refused before
// the library's parser, which recurses, sees the text.
constexpr std::size_t kMaxNesting = 64;
// Mesh names a message lists before "and N more".
constexpr std::size_t kNamesListed = 5;

// A text of the file (a name, a uri) as a message quotes it.
std::string quoteText(const std::string &text) { return inQuotes(printable(text)); }

// The bytes of a regular file. The file is opened without waiting, so that a
// FIFO or a device is refused as "not a file" rather than waited on for ever.
bool readRegularFile(const std::string &path, std::vector<unsigned char> &bytes, std::string &why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = errno == ENOENT || errno == ENOTDIR ? "no such file" : std::string("cannot open the file: ") + std::strerror(errno);
        return false;
    }
    struct stat status {};
    bool read = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    why = read ? "" : "not a file";
    // The library takes a length of 32 bits, as the glb format holds.
    if (read && uint64_t(status.st_size) > std::numeric_limits<unsigned int>::max()) {
        why = "the file is larger than a glTF file can be (4 GiB)";
        read = false;
    }
    bytes.clear();
    for (unsigned char chunk[65536]; read;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got == 0) break;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 || bytes.size() + std::size_t(got) > std::numeric_limits<unsigned int>::max()) {
            why = got < 0 ? "cannot read the file" : "the file is larger than a glTF file can be (4 GiB)";
            read = false;
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    ::close(fd);
    return read;
}

// glTF's uris are percent-encoded; decoded as the library decodes them ('+'
// is a space), so that what is checked is what it opens.
std::string decodeUri(const std::string &uri) {
    const auto hex = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 0;
    };
    std::string out;
    for (std::size_t i = 0; i < uri.size(); ++i) {
        if (uri[i] == '+') out += ' ';
        else if (uri[i] == '%' && uri.size() > i + 2) {
            out += char((hex(uri[i + 1]) << 4) | hex(uri[i + 2]));
            i += 2;
        } else out += uri[i];
    }
    return out;
}

bool inside(const fs::path &folder, const fs::path &file) {
    return std::mismatch(folder.begin(), folder.end(), file.begin(), file.end()).first == folder.end();
}

// The file a decoded uri names in `folder` (the glTF file's folder, made
// canonical), or why it names none. A file someone hands over must not copy
// other files into what is then shared: a uri is a relative path with no ".."
// segment, read from the file's folder and below only (not from the current
// folder, as the library would also try), through no link leading out of
// it, and names a regular file.
std::string fileOfUri(const fs::path &folder, const std::string &decoded, fs::path &file) {
    const char *const outside = "leads outside the glTF file's folder (its files are read from its folder and below only)";
    if (decoded.empty() || decoded.find('\0') != std::string::npos) return "names no file in the glTF file's folder";
    if (decoded.front() == '/') return outside;
    for (std::size_t start = 0; start <= decoded.size();) {
        const std::size_t end = std::min(decoded.find('/', start), decoded.size());
        if (decoded.compare(start, end - start, "..") == 0) return outside;
        start = end + 1;
    }
    std::error_code error;
    file = fs::canonical(folder / decoded, error);
    if (error) {
        // A link leading out is refused whether or not its target exists.
        const fs::path lexical = fs::weakly_canonical(folder / decoded, error);
        return !error && inside(folder, lexical) ? "names no file in the glTF file's folder" : outside;
    }
    if (!inside(folder, file)) return outside;
    struct stat status {};
    if (stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return "is not a file";
    return {};
}

// The library's file access, kept to fileOfUri's rule. It joins the folder it
// was given and the decoded uri, and tries "./uri" as well.
struct UriFiles {
    fs::path folder;
    std::string prefix;  // the folder as the library joins it, with its '/'

    bool allowed(const std::string &joined, fs::path &file) const {
        return joined.compare(0, prefix.size(), prefix) == 0 && fileOfUri(folder, joined.substr(prefix.size()), file).empty();
    }
    static bool exists(const std::string &joined, void *files) {
        fs::path file;
        return static_cast<const UriFiles *>(files)->allowed(joined, file);
    }
    static std::string expand(const std::string &path, void *) { return path; }
    static bool read(std::vector<unsigned char> *out, std::string *error, const std::string &joined, void *files) {
        fs::path file;
        if (!static_cast<const UriFiles *>(files)->allowed(joined, file)) {
            if (error) *error = "not a file of the glTF file's folder";
            return false;
        }
        std::string why;
        if (readRegularFile(file.string(), *out, why)) return true;
        if (error) *error = why;
        return false;
    }
};

// Checks the external files of the buffers before the library reads them, so
// that a refusal names the uri as the file writes it and says no more about
// files outside the folder than that they are refused.
std::string checkBufferUris(const std::string &json, const fs::path &folder) {
    nlohmann::json root = nlohmann::json::parse(json, nullptr, false);
    if (!root.is_object() || !root.contains("buffers") || !root["buffers"].is_array()) return {};  // the library says why
    const nlohmann::json &buffers = root["buffers"];
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        const nlohmann::json &buffer = buffers[i];
        if (!buffer.is_object() || !buffer.contains("uri") || !buffer["uri"].is_string()) continue;
        const std::string uri = buffer["uri"].get<std::string>();
        if (uri.empty() || tinygltf::IsDataURI(uri)) continue;  // a glb's own chunk, or bytes inline
        const std::string which = "the uri " + quoteText(uri) + " of buffer " + std::to_string(i);
        fs::path file;
        const std::string why = fileOfUri(folder, decodeUri(uri), file);
        if (!why.empty()) return which + " " + why;
        // The library's own messages on the length would give the file's whole path.
        std::error_code error;
        const uintmax_t size = fs::file_size(file, error);
        if (error) return which + " cannot be read";
        if (size == 0) return which + " names an empty file";
        const nlohmann::json *length = buffer.contains("byteLength") ? &buffer["byteLength"] : nullptr;
        if (length && length->is_number() && length->get<double>() != double(size))
            return which + " names a file of " + std::to_string(size) + " bytes; the buffer's byteLength is " +
                   printable(length->dump());
    }
    return {};
}

// The glTF JSON of a file: the whole of a .gltf file, the first chunk of a
// glb whose header holds it (as the library reads it); empty otherwise.
std::string jsonOf(const std::vector<unsigned char> &bytes, bool binary) {
    if (!binary) return std::string(bytes.begin(), bytes.end());
    if (bytes.size() < 20 || std::memcmp(bytes.data(), "glTF", 4) != 0) return {};
    uint32_t length = 0;
    std::memcpy(&length, bytes.data() + 12, 4);
    if (20 + uint64_t(length) > bytes.size()) return {};
    return std::string(bytes.begin() + 20, bytes.begin() + 20 + std::ptrdiff_t(length));
}

// The library's error text, one line per fault, as a message: control
// characters escaped, long texts it quotes from the file (a data uri) cut.
std::string libraryMessage(const std::string &text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, end - start);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        if (!line.empty()) lines.push_back(printable(line, 160));
        start = end + 1;
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size() && i < 3; ++i) out += (i ? "; " : "") + lines[i];
    if (lines.size() > 3) out += "; and " + std::to_string(lines.size() - 3) + " more";
    return out;
}

// Images are never looked at: a textured file still gives its mesh.
bool skipImage(tinygltf::Image *, const int, std::string *, std::string *, int, int, const unsigned char *, int,
               void *) {
    return true;
}

// Column-vector 4x4 matrices, column by column as glTF stores them.
using Mat4 = std::array<double, 16>;

Mat4 identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

Mat4 multiply(const Mat4 &a, const Mat4 &b) {
    Mat4 out{};
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            for (int k = 0; k < 4; ++k) out[c * 4 + r] += a[k * 4 + r] * b[c * 4 + k];
    return out;
}

Mat4 localMatrix(const tinygltf::Node &node) {
    if (node.matrix.size() == 16) {
        Mat4 m;
        for (int i = 0; i < 16; ++i) m[i] = node.matrix[std::size_t(i)];
        return m;
    }
    double t[3] = {0, 0, 0}, q[4] = {0, 0, 0, 1}, s[3] = {1, 1, 1};
    if (node.translation.size() == 3)
        for (int i = 0; i < 3; ++i) t[i] = node.translation[std::size_t(i)];
    if (node.rotation.size() == 4)
        for (int i = 0; i < 4; ++i) q[i] = node.rotation[std::size_t(i)];
    if (node.scale.size() == 3)
        for (int i = 0; i < 3; ++i) s[i] = node.scale[std::size_t(i)];
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                            {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                            {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
    Mat4 m = identity();
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row) m[c * 4 + row] = r[row][c] * s[c];
    for (int row = 0; row < 3; ++row) m[12 + row] = t[row];
    return m;
}

// The world matrix of the first node, in a walk of the file's scenes (the
// default one first), that shows the mesh; false when no node does. The
// walk keeps its own stack: a chain of nodes as deep as the file is long
// must not exhaust the thread's.
bool nodeMatrixOf(const tinygltf::Model &model, int mesh, Mat4 &out) {
    std::vector<bool> visited(model.nodes.size(), false);
    std::vector<int> scenes;
    if (model.defaultScene >= 0) scenes.push_back(model.defaultScene);
    for (int s = 0; s < int(model.scenes.size()); ++s) scenes.push_back(s);
    std::vector<std::pair<int, Mat4>> toWalk;  // nodes and their parents' world matrices, the next on top
    for (int s : scenes) {
        if (s < 0 || std::size_t(s) >= model.scenes.size()) continue;
        const std::vector<int> &roots = model.scenes[std::size_t(s)].nodes;
        for (auto root = roots.rbegin(); root != roots.rend(); ++root) toWalk.emplace_back(*root, identity());
        while (!toWalk.empty()) {
            const auto [n, parent] = toWalk.back();
            toWalk.pop_back();
            if (n < 0 || std::size_t(n) >= model.nodes.size() || visited[std::size_t(n)]) continue;
            visited[std::size_t(n)] = true;  // a node reached twice (a cycle) is not walked again
            const tinygltf::Node &node = model.nodes[std::size_t(n)];
            const Mat4 world = multiply(parent, localMatrix(node));
            if (node.mesh == mesh) {
                out = world;
                return true;
            }
            for (auto child = node.children.rbegin(); child != node.children.rend(); ++child)
                toWalk.emplace_back(*child, world);
        }
    }
    return false;
}

// An accessor's elements in their buffer: `count` elements of `size` bytes,
// `stride` bytes apart from `first`.
struct Elements {
    const unsigned char *first = nullptr;
    std::size_t size = 0, stride = 0, count = 0;
    const unsigned char *operator[](std::size_t i) const { return first + stride * i; }
};

enum class Layout { Fits, PastTheEnd, StrideTooSmall };

// Checks that every element of the accessor lies inside its buffer view, and
// the view inside its buffer. Offsets, lengths and counts come from the file
// and may be anything up to 2^64: each sum and product is bounded before it
// is made, so that none wraps around.
Layout elementsOf(const tinygltf::Model &model, const tinygltf::Accessor &a, std::size_t size, Elements &out) {
    const tinygltf::BufferView &view = model.bufferViews[std::size_t(a.bufferView)];
    const std::vector<unsigned char> &buffer = model.buffers[std::size_t(view.buffer)].data;
    const std::size_t stride = view.byteStride > 0 ? view.byteStride : size;
    out = Elements{nullptr, size, stride, a.count};
    if (stride < size) return Layout::StrideTooSmall;
    if (view.byteOffset > buffer.size() || view.byteLength > buffer.size() - view.byteOffset) return Layout::PastTheEnd;
    if (a.count == 0) return Layout::Fits;
    if (a.byteOffset > view.byteLength || size > view.byteLength - a.byteOffset) return Layout::PastTheEnd;
    const std::size_t room = view.byteLength - a.byteOffset - size;  // after the first element's start
    if (a.count - 1 > room / stride) return Layout::PastTheEnd;
    out.first = buffer.data() + view.byteOffset + a.byteOffset;
    return Layout::Fits;
}

std::string checkAccessor(const tinygltf::Model &model, int index, const std::string &what) {
    if (index < 0 || std::size_t(index) >= model.accessors.size()) return what + " names no accessor";
    const tinygltf::Accessor &a = model.accessors[std::size_t(index)];
    if (a.sparse.isSparse) return what + " is a sparse accessor, which is not read";
    if (a.bufferView < 0 || std::size_t(a.bufferView) >= model.bufferViews.size())
        return what + " has no buffer view";
    const tinygltf::BufferView &view = model.bufferViews[std::size_t(a.bufferView)];
    if (view.buffer < 0 || std::size_t(view.buffer) >= model.buffers.size()) return what + " has no buffer";
    return {};
}

}  // namespace

void readGltfMesh(const std::string &path, const std::string &meshName, MeshDesc &mesh) {
    const bool binary = path.size() >= 4 && (path.compare(path.size() - 4, 4, ".glb") == 0 ||
                                             path.compare(path.size() - 4, 4, ".GLB") == 0);
    std::vector<unsigned char> fileBytes;
    std::string error;
    if (!readRegularFile(path, fileBytes, error)) throw FileError(path, error);
    const JsonText json(jsonOf(fileBytes, binary));
    std::size_t deepAt = 0;
    if (json.nestedDeeperThan(kMaxNesting, deepAt)) {
        const TextPosition at = json.positionOf(deepAt);
        throw FileError(path, "values nested deeper than " + std::to_string(kMaxNesting) + " levels (line " + std::to_string(at.line) +
                ", column " + std::to_string(at.column) + " of its JSON)");
    }
    std::error_code ec;
    UriFiles files;
    files.folder = fs::canonical(fs::absolute(path, ec).parent_path(), ec);
    if (ec) {
        throw FileError(path, "cannot find the file's folder");
    }
    files.prefix = files.folder.string();
    if (files.prefix.back() != '/') files.prefix += '/';
    error = checkBufferUris(json.text(), files.folder);
    if (!error.empty()) throw FileError(path, error);

    tinygltf::TinyGLTF loader;
    loader.SetImageLoader(skipImage, nullptr);
    loader.SetFsCallbacks({UriFiles::exists, UriFiles::expand, UriFiles::read, nullptr, &files});
    tinygltf::Model model;
    std::string libraryError, warnings;
    // The folder ends in '/' so that the library joins it to a uri as is.
    const bool loaded = binary ? loader.LoadBinaryFromMemory(&model, &libraryError, &warnings, fileBytes.data(),
                                                             unsigned(fileBytes.size()), files.prefix)
                               : loader.LoadASCIIFromString(&model, &libraryError, &warnings,
                                                            reinterpret_cast<const char *>(fileBytes.data()),
                                                            unsigned(fileBytes.size()), files.prefix);
    if (!loaded) {
        error = libraryMessage(libraryError);
        throw FileError(path, error.empty() ? "not a glTF file" : error);
    }

    // The mesh: by name, or the only one.
    int meshIndex = -1;
    std::string names;
    for (std::size_t i = 0; i < model.meshes.size(); ++i) {
        if (!meshName.empty() && model.meshes[i].name == meshName && meshIndex < 0) meshIndex = int(i);
        if (i < kNamesListed)
            names += (i ? ", " : "") + (model.meshes[i].name.empty() ? "#" + std::to_string(i) : quoteText(model.meshes[i].name));
    }
    if (model.meshes.size() > kNamesListed) names += " and " + std::to_string(model.meshes.size() - kNamesListed) + " more";
    if (model.meshes.empty()) {
        throw FileError(path, "the file holds no mesh");
    }
    if (meshName.empty()) {
        if (model.meshes.size() > 1) {
            throw UnknownGltfMesh(path, "the file holds " + std::to_string(model.meshes.size()) + " meshes; name one with \"mesh\": " + names);
        }
        meshIndex = 0;
    } else if (meshIndex < 0) {
        throw UnknownGltfMesh(path, "the file has no mesh named " + quoteText(meshName) + "; its meshes: " + names);
    }
    Mat4 world = identity();
    nodeMatrixOf(model, meshIndex, world);

    MeshDesc out;
    const tinygltf::Mesh &m = model.meshes[std::size_t(meshIndex)];
    for (std::size_t p = 0; p < m.primitives.size(); ++p) {
        const tinygltf::Primitive &prim = m.primitives[p];
        const std::string where = "primitive " + std::to_string(p) + " of the mesh";
        if (prim.mode != -1 && prim.mode != TINYGLTF_MODE_TRIANGLES) {
            throw FileError(path, where + " draws mode " + std::to_string(prim.mode) + "; only triangles (mode 4) are read");
        }
        auto position = prim.attributes.find("POSITION");
        if (position == prim.attributes.end()) {
            throw FileError(path, where + " has no POSITION");
        }
        if (std::string why = checkAccessor(model, position->second, "the POSITION of " + where); !why.empty()) throw FileError(path, why);
        const tinygltf::Accessor &pa = model.accessors[std::size_t(position->second)];
        if (pa.componentType != TINYGLTF_COMPONENT_TYPE_FLOAT || pa.type != TINYGLTF_TYPE_VEC3) {
            throw FileError(path, "the POSITION of " + where + " is not 3 floats per vertex");
        }
        Elements positions;
        switch (elementsOf(model, pa, 12, positions)) {
        case Layout::Fits: break;
        case Layout::PastTheEnd: throw FileError(path, "the POSITION of " + where + " runs past the end of its buffer");
        case Layout::StrideTooSmall:
            throw FileError(path, "the POSITION of " + where + " has a byteStride of " + std::to_string(positions.stride) +
                    ", less than its 12-byte elements");
        }
        const std::size_t first = out.vertices.size();
        if (pa.count > std::size_t(INT32_MAX) - first) {
            throw FileError(path, "the mesh has more vertices than a model can hold");
        }
        for (std::size_t i = 0; i < pa.count; ++i) {
            float v[3];
            std::memcpy(v, positions[i], sizeof v);
            geom::Point4 point{0, 0, 0, 1};
            double *xyz[3] = {&point.x, &point.y, &point.z};
            for (int r = 0; r < 3; ++r) {
                *xyz[r] = world[std::size_t(r)] * v[0] + world[std::size_t(4 + r)] * v[1] +
                          world[std::size_t(8 + r)] * v[2] + world[std::size_t(12 + r)];
                if (!(std::fabs(*xyz[r]) <= kMaxMagnitude)) {
                    throw FileError(path, "vertex " + std::to_string(i) + " of " + where +
                            " is not a number within the bound of coordinates (10^6) once placed by its node");
                }
            }
            out.vertices.push_back(point);
        }
        // Triangles: the indices, or the vertices in order.
        std::vector<uint32_t> corners;
        if (prim.indices >= 0) {
            if (std::string why = checkAccessor(model, prim.indices, "the indices of " + where); !why.empty()) throw FileError(path, why);
            const tinygltf::Accessor &ia = model.accessors[std::size_t(prim.indices)];
            const std::size_t size = ia.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE    ? 1
                                     : ia.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT ? 2
                                     : ia.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT   ? 4
                                                                                                  : 0;
            if (size == 0 || ia.type != TINYGLTF_TYPE_SCALAR) {
                throw FileError(path, "the indices of " + where + " are not unsigned whole numbers");
            }
            Elements indices;
            switch (elementsOf(model, ia, size, indices)) {
            case Layout::Fits: break;
            case Layout::PastTheEnd: throw FileError(path, "the indices of " + where + " run past the end of their buffer");
            case Layout::StrideTooSmall:
                throw FileError(path, "the indices of " + where + " have a byteStride of " + std::to_string(indices.stride) +
                        ", less than their " + std::to_string(size) + "-byte elements");
            }
            for (std::size_t i = 0; i < ia.count; ++i) {
                const unsigned char *bytes = indices[i];
                uint32_t index = 0;
                if (size == 1) index = bytes[0];
                else if (size == 2) {
                    uint16_t s;
                    std::memcpy(&s, bytes, 2);
                    index = s;
                } else std::memcpy(&index, bytes, 4);
                if (index >= pa.count) {
                    throw FileError(path, "index " + std::to_string(i) + " of " + where + " names vertex " + std::to_string(index) +
                            ", which does not exist (" + std::to_string(pa.count) + " vertices)");
                }
                corners.push_back(index);
            }
        } else {
            for (std::size_t i = 0; i < pa.count; ++i) corners.push_back(uint32_t(i));
        }
        if (corners.size() % 3 != 0) {
            throw FileError(path, where + " has " + std::to_string(corners.size()) + " corners, not a whole number of triangles");
        }
        for (std::size_t i = 0; i < corners.size(); ++i) {
            if (i % 3 == 0) out.polygonSizes.push_back(3);
            out.polygonVertices.push_back(int32_t(first + corners[i]));
        }
    }
    if (out.vertices.empty()) {
        throw FileError(path, "the mesh has no vertices");
    }
    mesh = std::move(out);
}

}  // namespace saahost::io
