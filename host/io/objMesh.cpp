#include "objMesh.h"

#include <tiny_obj_loader.h>

#include "sceneReader.h"
#include "wholeFile.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <limits>
#include <memory>
#include <sstream>
#include <string_view>

namespace saahost::io {

namespace {

// Checks the vertex and face lines of an OBJ text before the OBJ library reads
// it, since the library reads "nan" as 0, wraps indices that overflow and
// drops faces of fewer than 3 vertices without a word. False with the line,
// column and reason of the first fault. It keeps the positions it read: the
// library's own number parser turns some finite spellings (0e3081) into NaN.
class ObjChecker {
public:
    const std::vector<geom::Point4> &positions() const { return positions_; }

    bool check(const std::string &text, std::string &error, TextPosition &where) {
        std::size_t lineStart = 0;
        for (int line = 1; lineStart < text.size(); ++line) {
            std::size_t end = text.find('\n', lineStart);
            if (end == std::string::npos) end = text.size();
            if (!checkLine(text, lineStart, end, line)) break;
            lineStart = end + 1;
        }
        // Positive indices may point forward: check them against the file's count.
        for (const Reference &r : forward_)
            if (problem_.empty() && r.index > vertices_)
                fault(r.at, "expected a vertex index from 1 to " + std::to_string(vertices_) + ", found " + r.text);
        if (problem_.empty()) return true;
        error = problem_;
        where = at_;
        return false;
    }

private:
    struct Token {
        std::string_view text;  // into the file's text
        int column;
    };
    struct Reference {
        TextPosition at;
        long long index;
        std::string text;
    };

    bool checkLine(const std::string &text, std::size_t begin, std::size_t end, int line) {
        tokens_.clear();
        int column = 1;
        for (std::size_t i = begin; i < end;) {
            char c = text[i];
            if (c == ' ' || c == '\t' || c == '\r') {
                ++i, ++column;
                continue;
            }
            if (c == '#') break;  // a comment to the end of the line
            const std::size_t first = i;
            const int at = column;
            while (i < end && text[i] != ' ' && text[i] != '\t' && text[i] != '\r') {
                if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
                ++i;
            }
            tokens_.push_back({std::string_view(text).substr(first, i - first), at});
        }
        if (tokens_.empty()) return true;
        if (tokens_[0].text == "v") return checkVertex(tokens_, line);
        if (tokens_[0].text == "f") return checkFace(tokens_, line);
        return true;
    }

    bool checkVertex(const std::vector<Token> &tokens, int line) {
        if (tokens.size() < 4)
            return fault({line, tokens[0].column},
                         "a vertex needs x, y and z, found " + std::to_string(tokens.size() - 1) + " numbers");
        geom::Point4 position{0, 0, 0, 1};
        for (std::size_t k = 1; k < tokens.size(); ++k) {
            const std::string &t = scratch_.assign(tokens[k].text);  // strtod reads up to a NUL
            char *stop = nullptr;
            double d = std::strtod(t.c_str(), &stop);
            // x, y and z within the bound; a w or a colour only finite.
            double bound = k <= 3 ? kMaxMagnitude : std::numeric_limits<double>::max();
            if (stop == t.c_str() || *stop != '\0' || !std::isfinite(d) || std::fabs(d) > bound)
                return fault({line, tokens[k].column}, k <= 3 ? "expected a number from " + bounds() + ", found " + t
                                                              : "expected a finite number, found " + t);
            // Single precision, as the OBJ library has always given them.
            if (k <= 3) (k == 1 ? position.x : k == 2 ? position.y : position.z) = static_cast<float>(d);
        }
        positions_.push_back(position);
        ++vertices_;
        return true;
    }

    bool checkFace(const std::vector<Token> &tokens, int line) {
        if (tokens.size() < 4)
            return fault({line, tokens[0].column}, "a face needs at least 3 vertices, found " +
                                                       std::to_string(tokens.size() - 1));
        for (std::size_t k = 1; k < tokens.size(); ++k) {
            const std::string_view index = tokens[k].text.substr(0, tokens[k].text.find('/'));
            TextPosition at{line, tokens[k].column};
            bool digits = !index.empty() && index.find_first_not_of("0123456789", index[0] == '-' ? 1 : 0) ==
                                                  std::string_view::npos && index != "-";
            if (!digits || index.find_first_not_of("-0") == std::string_view::npos)
                return fault(at, "expected a vertex index, a whole number other than 0, found " +
                                     std::string(tokens[k].text));
            long long n = std::strtoll(scratch_.assign(index).c_str(), nullptr, 10);  // saturates on overflow
            if (n < -vertices_)
                return fault(at, "expected a vertex index from -" + std::to_string(vertices_) +
                                     " to -1 (counting back from this line), found " + scratch_);
            // Only an index beyond the vertices so far can be beyond the file's.
            if (n > vertices_) forward_.push_back({at, n, scratch_});
        }
        return true;
    }

    static std::string bounds() {
        std::ostringstream text;
        text << std::setprecision(10) << -kMaxMagnitude << " to " << kMaxMagnitude;
        return text.str();
    }

    bool fault(TextPosition at, std::string message) {
        if (problem_.empty()) problem_ = std::move(message), at_ = at;
        return false;
    }

    long long vertices_ = 0;
    std::vector<Token> tokens_;  // of the line being checked
    std::string scratch_;        // a token as a C string
    std::vector<geom::Point4> positions_;
    std::vector<Reference> forward_;
    std::string problem_;
    TextPosition at_;
};

}  // namespace

void readObjMesh(const std::string &path, MeshDesc &mesh) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        throw FileError(path, std::filesystem::exists(path, ec) ? "not a file" : "no such file");
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    if (in) content << in.rdbuf();
    if (!in || in.bad()) {
        throw FileError(path, "cannot read the file");
    }
    const std::string text = content.str();
    ObjChecker checker;
    std::string error;
    TextPosition where;
    if (!checker.check(text, error, where)) throw FileError({Diagnostic::Level::Error, path, where, error});
    tinyobj::ObjReaderConfig config;
    config.triangulate = false;
    config.vertex_color = false;
    tinyobj::ObjReader reader;
    // Materials are ignored: none are read.
    if (!reader.ParseFromString(text, "", config)) {
        error = reader.Error().empty() ? "not an OBJ file" : reader.Error();
        while (!error.empty() && (error.back() == '\n' || error.back() == '\r')) error.pop_back();
        throw FileError(path, error);
    }
    const tinyobj::attrib_t &attrib = reader.GetAttrib();
    std::size_t count = attrib.vertices.size() / 3;
    if (count == 0) {
        throw FileError(path, "the file has no vertices");
    }
    if (count > std::size_t(INT32_MAX)) {
        throw FileError(path, "the file has too many vertices");
    }
    // The positions come from the checking pass (the C library's reading);
    // the OBJ library only gives the faces.
    if (checker.positions().size() != count) {
        throw FileError(path, "the vertex lines cannot be read consistently");
    }
    MeshDesc out = mesh;
    out.vertices = checker.positions();
    out.polygonSizes.clear();
    out.polygonVertices.clear();
    for (const tinyobj::shape_t &shape : reader.GetShapes()) {
        std::size_t next = 0;
        for (unsigned int size : shape.mesh.num_face_vertices) {
            if (next + size > shape.mesh.indices.size()) break;
            bool usable = size >= 3;
            for (std::size_t k = 0; k < size && usable; ++k) {
                int index = shape.mesh.indices[next + k].vertex_index;
                usable = index >= 0 && std::size_t(index) < count;
            }
            if (!usable) {
                throw FileError(path, "a face refers to a vertex that does not exist, or has fewer than 3 vertices");
            }
            out.polygonSizes.push_back(int32_t(size));
            for (std::size_t k = 0; k < size; ++k) out.polygonVertices.push_back(shape.mesh.indices[next + k].vertex_index);
            next += size;
        }
    }
    mesh = std::move(out);
}

namespace {

// An object's name is the rest of its line: a line break or another control
// character in a model's name would begin statements of its own.
std::string objectName(const std::string &name) {
    std::string out = name;
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
    return out;
}

}  // namespace

void writeObj(const std::string &path, const std::vector<ObjObject> &objects) {
    // Nothing non-finite is ever written, and no file is begun for it.
    for (const ObjObject &o : objects)
        for (std::size_t i = 0; i < o.vertices.size(); ++i) {
            const geom::Point4 &p = o.vertices[i];
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
                throw FileError(path, "cannot write " + path + ": vertex " + std::to_string(i) + " of \"" + o.name + "\" is not a finite number");
            }
        }
    WholeFileWriter file(path);
    file.write("# written by plovenstrand\n");
    std::size_t base = 1;  // OBJ indices are 1-based and global to the file
    for (const ObjObject &o : objects) {
        file.print("o %s\n", objectName(o.name).c_str());
        for (const geom::Point4 &p : o.vertices) file.print("v %.9g %.9g %.9g\n", p.x, p.y, p.z);
        if (o.polygonSizes.empty()) {
            if (o.vertices.size() >= 2) {
                file.write("l");
                for (std::size_t i = 0; i < o.vertices.size(); ++i) file.print(" %zu", base + i);
                file.write("\n");
            }
        } else {
            std::size_t next = 0;
            for (int32_t size : o.polygonSizes) {
                file.write("f");
                for (int32_t k = 0; k < size; ++k)
                    file.print(" %zu", base + std::size_t(o.polygonVertices[next + std::size_t(k)]));
                file.write("\n");
                next += std::size_t(size);
            }
        }
        base += o.vertices.size();
    }
    file.commit();
}

}  // namespace saahost::io
