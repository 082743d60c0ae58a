// Reading float data back out of a loaded glTF file.
#pragma once

#include <tiny_gltf.h>

#include <cstring>
#include <vector>

namespace testsupport {

// The floats of a float accessor (scalar, VEC3, VEC4 or MAT4), tightly packed.
inline std::vector<float> floatsOf(const tinygltf::Model &m, int accessorIndex) {
    const tinygltf::Accessor &a = m.accessors.at(std::size_t(accessorIndex));
    const tinygltf::BufferView &v = m.bufferViews.at(std::size_t(a.bufferView));
    const unsigned char *data = m.buffers.at(std::size_t(v.buffer)).data.data() + v.byteOffset + a.byteOffset;
    const std::size_t width = a.type == TINYGLTF_TYPE_SCALAR ? 1
                              : a.type == TINYGLTF_TYPE_VEC3 ? 3
                              : a.type == TINYGLTF_TYPE_MAT4 ? 16
                                                             : 4;
    std::vector<float> out(a.count * width);
    std::memcpy(out.data(), data, out.size() * sizeof(float));
    return out;
}

}  // namespace testsupport
