/*
 * Tells whether the loaded plug-in still has entries on two lists of its own, by reading the
 * pointers that head them straight from memory. The offsets of the two variables come from the
 * static symbol table in the library's ELF file. Added to the address the library was loaded at,
 * they give the places to read. The library must already be loaded, and a lookup that does not
 * succeed leaves its reason in the error text.
 */
#include "pluginSymbols.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

namespace plovenstrand::faultsweep {
namespace {

// Mangled names, which must match the symbol table to the letter. The second variable sits in an
// unnamed namespace, so it has internal linkage and dlsym could not find it.
constexpr char kEffects[] = "_ZN12plovenstrand6Effect10firstLive_E";
constexpr char kRecords[] = "_ZN12plovenstrand12_GLOBAL__N_111liveRecordsE";

// The value (an offset from the load address) of each named symbol of the
// file's static symbol table; 0 for a name it does not hold.
std::vector<ElfW(Addr)> symbolValues(const std::string &path, const std::vector<const char *> &names) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<ElfW(Addr)> values(names.size(), 0);
    // Subtracts instead of adding, since offset + size taken from the file's headers could wrap
    // round and seem to fit.
    auto fits = [&](size_t offset, size_t size) { return offset <= file.size() && size <= file.size() - offset; };
    ElfW(Ehdr) header;
    if (!fits(0, sizeof header)) return values;
    std::memcpy(&header, file.data(), sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_shentsize != sizeof(ElfW(Shdr))) return values;
    std::vector<ElfW(Shdr)> sections(header.e_shnum);
    if (!fits(header.e_shoff, sections.size() * sizeof(ElfW(Shdr)))) return values;
    std::memcpy(sections.data(), file.data() + header.e_shoff, sections.size() * sizeof(ElfW(Shdr)));
    for (const ElfW(Shdr) &table : sections) {
        if (table.sh_type != SHT_SYMTAB || table.sh_link >= sections.size() || table.sh_entsize != sizeof(ElfW(Sym)))
            continue;
        // In a symbol table's section header, sh_link is the index of the string table holding its
        // names.
        const ElfW(Shdr) &strings = sections[table.sh_link];
        if (!fits(table.sh_offset, table.sh_size) || !fits(strings.sh_offset, strings.sh_size)) continue;
        for (size_t at = 0; at + sizeof(ElfW(Sym)) <= table.sh_size; at += sizeof(ElfW(Sym))) {
            ElfW(Sym) symbol;
            std::memcpy(&symbol, file.data() + table.sh_offset + at, sizeof symbol);
            if (symbol.st_name >= strings.sh_size) continue;
            const char *name = file.data() + strings.sh_offset + symbol.st_name;
            const size_t room = strings.sh_size - symbol.st_name;
            // strnlen below room proves the name ends inside the string table, so strcmp cannot
            // run past it.
            for (size_t i = 0; i < names.size(); ++i)
                if (strnlen(name, room) < room && std::strcmp(name, names[i]) == 0) values[i] = symbol.st_value;
        }
    }
    return values;
}

}  // namespace

PluginLists pluginLists(const std::string &libraryPath) {
    PluginLists lists;
    // RTLD_NOLOAD gives a handle only when the library is already in the process, so asking never
    // loads it.
    void *library = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) {
        lists.error = "the plug-in " + libraryPath + " is not loaded";
        return lists;
    }
    link_map *map = nullptr;
    const bool mapped = dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr;
    dlclose(library);  // the host keeps its own reference
    if (!mapped) {
        lists.error = "no load address for " + libraryPath;
        return lists;
    }
    // Read once per file: the sweep's children inherit what their parent read.
    static std::map<std::string, std::vector<ElfW(Addr)>> read;
    // Zeros from an unsuccessful read are kept too, so that path is not read again.
    auto found = read.find(libraryPath);
    if (found == read.end()) found = read.emplace(libraryPath, symbolValues(libraryPath, {kEffects, kRecords})).first;
    const std::vector<ElfW(Addr)> &values = found->second;
    if (values[0] == 0 || values[1] == 0) {
        lists.error = "the symbol table of " + libraryPath + " does not name the plug-in's lists (" + kEffects +
                      ", " + kRecords + ")";
        return lists;
    }
    // With a load address of 0x7f0000000000 and a value of 0x4010, the pointer is read at
    // 0x7f0000004010, afresh on each call.
    auto head = [&](ElfW(Addr) value) {
        const void *first = nullptr;
        std::memcpy(&first, reinterpret_cast<const void *>(map->l_addr + value), sizeof first);
        return first;
    };
    lists.found = true;
    lists.effectsLeft = head(values[0]) != nullptr;
    lists.recordsLeft = head(values[1]) != nullptr;
    return lists;
}

}  // namespace plovenstrand::faultsweep
