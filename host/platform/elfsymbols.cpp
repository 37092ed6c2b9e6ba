/* SPDX-License-Identifier: Apache-2.0 */
#include "host/platform/elfsymbols.h"

#include <cstring>
#include <elf.h>
#include <fstream>
#include <iterator>
#include <vector>

namespace chihost {

// Lists what a 64-bit ELF shared object defines and needs by reading the whole file into memory
// and walking its section table. A first pass collects version names; a second reads the first
// dynamic symbol table and sorts its symbols into defined and undefined, using the first pass to
// leave out version markers. Names are added to the caller's sets without clearing them, and
// version names may already be there when false is returned.
bool readDynamicSymbols(const std::string& path, DynamicSymbols* out, std::string* error)
{
    // A path that cannot be opened yields an empty vector, so it is reported as too short for an
    // ELF header.
    std::ifstream              in(path, std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
    // Compares by subtraction because offset + size, both read from the file, could wrap around.
    // With 100 bytes, offset 90 and size 20 fail, as 20 exceeds the 10 left.
    auto fits = [&](uint64_t offset, uint64_t size) { return offset <= file.size() && size <= file.size() - offset; };
    Elf64_Ehdr eh;
    if (!fits(0, sizeof(eh))) {
        *error = "too short for an ELF header";
        return false;
    }
    std::memcpy(&eh, file.data(), sizeof(eh));
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
        eh.e_shentsize != sizeof(Elf64_Shdr) || !fits(eh.e_shoff, uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr))) {
        *error = "not a 64-bit ELF file with a section table";
        return false;
    }
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    std::memcpy(sections.data(), file.data() + eh.e_shoff, sections.size() * sizeof(Elf64_Shdr));
    /* A version script defines one absolute symbol per version name: the linker's, not an export. */
    for (const Elf64_Shdr& sh : sections) {
        if (sh.sh_type != SHT_GNU_verdef || sh.sh_link >= sections.size() || !fits(sh.sh_offset, sh.sh_size)) {
            continue;
        }
        const Elf64_Shdr& strtab = sections[sh.sh_link];
        if (!fits(strtab.sh_offset, strtab.sh_size)) {
            continue;
        }
        uint64_t off = 0;
        // sh_info holds the number of version definitions; the size test also stops a count larger
        // than the section can hold.
        for (uint64_t n = 0; n < sh.sh_info && off + sizeof(Elf64_Verdef) <= sh.sh_size; ++n) {
            Elf64_Verdef vd;
            std::memcpy(&vd, file.data() + sh.sh_offset + off, sizeof(vd));
            Elf64_Verdaux aux;
            if (vd.vd_cnt > 0 && off + vd.vd_aux + sizeof(aux) <= sh.sh_size) {
                std::memcpy(&aux, file.data() + sh.sh_offset + off + vd.vd_aux, sizeof(aux));
                if (aux.vda_name < strtab.sh_size) {
                    const char* name = reinterpret_cast<const char*>(file.data() + strtab.sh_offset + aux.vda_name);
                    // strnlen stops at the end of the string table, so a name without a terminator
                    // is not read past it.
                    out->versions.insert(std::string(name, strnlen(name, strtab.sh_size - aux.vda_name)));
                }
            }
            if (vd.vd_next == 0) {
                break;
            }
            off += vd.vd_next;
        }
    }
    for (const Elf64_Shdr& sh : sections) {
        if (sh.sh_type != SHT_DYNSYM || sh.sh_link >= sections.size()) {
            continue;
        }
        const Elf64_Shdr& strtab = sections[sh.sh_link];
        if (!fits(sh.sh_offset, sh.sh_size) || !fits(strtab.sh_offset, strtab.sh_size)) {
            *error = "dynamic symbol table out of the file";
            return false;
        }
        const char* names = reinterpret_cast<const char*>(file.data() + strtab.sh_offset);
        for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= sh.sh_size; off += sizeof(Elf64_Sym)) {
            Elf64_Sym sym;
            std::memcpy(&sym, file.data() + sh.sh_offset + off, sizeof(sym));
            if (sym.st_name == 0 || sym.st_name >= strtab.sh_size) {
                continue;
            }
            const std::string name(names + sym.st_name, strnlen(names + sym.st_name, strtab.sh_size - sym.st_name));
            const unsigned    bind = ELF64_ST_BIND(sym.st_info);
            // Tested before the binding, so weak and strong references both land in undefined,
            // while local definitions land in neither set.
            if (sym.st_shndx == SHN_UNDEF) {
                out->undefined.insert(name);
            } else if ((bind == STB_GLOBAL || bind == STB_WEAK || bind == STB_GNU_UNIQUE) &&
                       !(sym.st_shndx == SHN_ABS && out->versions.count(name) != 0)) {
                out->defined.insert(name);
            }
        }
        return true;
    }
    *error = "no dynamic symbol table";
    return false;
}

} /* namespace chihost */
