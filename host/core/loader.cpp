/* SPDX-License-Identifier: Apache-2.0 */
#include "host/core/loader.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/core/processrules.h"

namespace chicore {

namespace {

#if defined(__x86_64__)
// Compared with the file's e_machine in elfProblem(), so a library for another processor is named
// as such before dlopen is tried.
constexpr unsigned HostMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr unsigned HostMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr unsigned HostMachine = EM_386;
#elif defined(__arm__)
constexpr unsigned HostMachine = EM_ARM;
#elif defined(__riscv)
constexpr unsigned HostMachine = EM_RISCV;
#elif defined(__powerpc64__)
constexpr unsigned HostMachine = EM_PPC64;
#else
constexpr unsigned HostMachine = EM_NONE; /* unknown here: dlopen judges the machine */
#endif
// Taken from this build and not from the kernel: a 32-bit host on a 64-bit system can load only
// 32-bit libraries.
constexpr unsigned char HostClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char HostData  = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

std::string machineName(unsigned machine)
{
    switch (machine) {
    case EM_X86_64: return "x86-64";
    case EM_386: return "x86";
    case EM_AARCH64: return "AArch64";
    case EM_ARM: return "ARM";
    case EM_RISCV: return "RISC-V";
    case EM_PPC64: return "PowerPC64";
    case EM_PPC: return "PowerPC";
    case EM_S390: return "s390";
    case EM_MIPS: return "MIPS";
    // A machine without a name here still gives a usable message, with its number.
    default: return "ELF machine " + std::to_string(machine);
    }
}

std::string describe(unsigned char cls, unsigned machine)
{
    // The width is mentioned only where it differs from the host's: on a 64-bit host an ARM file
    // reads "32-bit ARM", an AArch64 one just "AArch64".
    const std::string bits = cls == HostClass ? "" : cls == ELFCLASS32 ? "32-bit " : "64-bit ";
    return bits + machineName(machine);
}

/* Whether the dynamic section of a 64-bit object of this host's byte order marks it a position-independent
   executable, which dlopen refuses. */
bool markedPie(int fd, const Elf64_Ehdr& h)
{
    // The header comes from the file, so its count is checked before it sizes the read into the
    // fixed array of 256. A false here means only that no mark was found; dlopen still has the
    // last word.
    if (h.e_phentsize != sizeof(Elf64_Phdr) || h.e_phnum == 0 || h.e_phnum > 256) {
        return false;
    }
    Elf64_Phdr ph[256];
    const size_t bytes = sizeof(Elf64_Phdr) * h.e_phnum;
    if (pread(fd, ph, bytes, static_cast<off_t>(h.e_phoff)) != static_cast<ssize_t>(bytes)) {
        return false;
    }
    for (size_t i = 0; i < h.e_phnum; ++i) {
        if (ph[i].p_type != PT_DYNAMIC) {
            continue;
        }
        // Entries are read one at a time up to DT_NULL, the table's end. The cap of 1 MiB bounds
        // the work when a damaged file claims a huge section.
        for (uint64_t at = 0; at + sizeof(Elf64_Dyn) <= ph[i].p_filesz && at < (1u << 20); at += sizeof(Elf64_Dyn)) {
            Elf64_Dyn d;
            if (pread(fd, &d, sizeof(d), static_cast<off_t>(ph[i].p_offset + at)) != sizeof(d) ||
                d.d_tag == DT_NULL) {
                return false;
            }
            if (d.d_tag == DT_FLAGS_1) {
                // Position-independent executables and shared libraries both have the type ET_DYN;
                // this flag tells them apart.
                return (d.d_un.d_val & DF_1_PIE) != 0;
            }
        }
    }
    return false;
}

/* Why the ELF header says the file cannot be loaded here, or empty; `otherMachine` when it was built for another. */
std::string elfProblem(int fd, bool& otherMachine)
{
    // Zeroed and read at the 64-bit size for both classes. A 32-bit header is shorter, so only the
    // fields up to e_machine are used until the class is known to be the host's.
    Elf64_Ehdr    h     = {};
    const ssize_t n     = pread(fd, &h, sizeof(h), 0);
    const auto*   ident = h.e_ident;
    // A failed read gives -1 and lands here too, as does a file shorter than the 16 identification
    // bytes.
    if (n < EI_NIDENT || ident[EI_MAG0] != ELFMAG0 || ident[EI_MAG1] != ELFMAG1 || ident[EI_MAG2] != ELFMAG2 ||
        ident[EI_MAG3] != ELFMAG3) {
        return "not a shared library: no ELF header";
    }
    if (ident[EI_CLASS] != ELFCLASS32 && ident[EI_CLASS] != ELFCLASS64) {
        return "not a shared library: a damaged ELF header";
    }
    /* e_type and e_machine sit at the same offsets in both classes. */
    if (n < static_cast<ssize_t>(offsetof(Elf64_Ehdr, e_version))) {
        return "not a shared library: a truncated ELF header";
    }
    uint16_t type    = h.e_type;
    uint16_t machine = h.e_machine;
    // Multi-byte fields are in the file's own order: ET_DYN, 3, written the other way round reads
    // as 0x0300 and is swapped back to 3.
    if (ident[EI_DATA] != HostData) {
        type    = static_cast<uint16_t>((type >> 8) | (type << 8));
        machine = static_cast<uint16_t>((machine >> 8) | (machine << 8));
    }
    const bool foreign = ident[EI_CLASS] != HostClass || (HostMachine != EM_NONE && machine != HostMachine);
    // Set for a different class or processor only; the wrong byte order on the same processor is
    // reported below without it. The returns above leave it untouched, so the caller initialises
    // it.
    otherMachine = foreign;
    if (foreign) {
        return "built for " + describe(ident[EI_CLASS], machine) + "; this host is " +
               describe(HostClass, HostMachine);
    }
    if (ident[EI_DATA] != HostData) {
        return "built for " + machineName(machine) + " of the other byte order than this host's";
    }
    // Reached only for files of this machine, so an executable built for another one is reported
    // by its machine, not its type.
    switch (type) {
    case ET_DYN: break;
    case ET_EXEC: return "not a shared library: an executable";
    case ET_REL: return "not a shared library: an object file, not yet linked";
    case ET_CORE: return "not a shared library: a core dump";
    default: return "not a shared library: ELF file type " + std::to_string(type);
    }
    // markedPie() reads e_phoff and other fields past e_machine, so it needs the full 64-bit
    // header in the host's byte order, which the checks above have settled.
    if (HostClass == ELFCLASS64 && n == sizeof(h) && markedPie(fd, h)) {
        return "not a shared library: an executable (position-independent)";
    }
    return "";
}

} /* namespace */

// Looks at the file without loading it, so none of its code runs. An empty result means that no
// problem was found in the header; dlopen can still fail, for instance on a missing dependency.
std::string NodeLibrary::unusable(const std::string& path, bool* otherMachine)
{
    bool other = false;
    if (otherMachine != nullptr) {
        *otherMachine = false;
    }
    struct stat st = {};
    // stat follows symbolic links, so a link is judged by the file it leads to.
    if (stat(path.c_str(), &st) != 0) {
        return path + ": " + std::strerror(errno);
    }
    if (S_ISDIR(st.st_mode)) {
        return path + ": is a directory";
    }
    // Checked before the open, because opening a FIFO for reading would block until somebody
    // writes to it.
    if (!S_ISREG(st.st_mode)) {
        return path + ": not a shared library: not a regular file";
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return path + ": " + std::strerror(errno);
    }
    const std::string problem = elfProblem(fd, other);
    ::close(fd);
    if (otherMachine != nullptr) {
        *otherMachine = other;
    }
    return problem.empty() ? "" : path + ": " + problem;
}

// "node.so" becomes "./node.so", while "lib/node.so" stays as it is. open() and close() both go
// through here, so the check after unloading asks for the same file that was loaded.
std::string NodeLibrary::loadPath(const std::string& path)
{
    /* A name without a slash would send dlopen through the loader's search path. */
    return path.find('/') == std::string::npos ? "./" + path : path;
}

std::unique_ptr<NodeLibrary> NodeLibrary::open(const std::string& path, std::string* error, const LoadOptions& options)
{
    // Returning from a failure destroys `lib`; once the library is loaded, its destructor unloads
    // it again if `options.unload` is set.
    auto fail = [error](const std::string& why) -> std::unique_ptr<NodeLibrary> {
        if (error != nullptr) {
            *error = why;
        }
        return nullptr;
    };

    std::unique_ptr<NodeLibrary> lib(new NodeLibrary());
    lib->m_path   = path;
    lib->m_unload = options.unload;
    // `enter` and `leave` bracket each stretch in which the library's own code runs; dlopen counts
    // as one because it runs the library's constructors.
    if (options.enter != nullptr) {
        options.enter("dlopen");
    }
    // RTLD_NOW makes an unresolved function fail here and not at its first call in the middle of a
    // run; RTLD_LOCAL keeps the library's symbols from resolving those of libraries loaded later.
    lib->m_handle = dlopen(loadPath(path).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (options.leave != nullptr) {
        options.leave();
    }
    if (lib->m_handle == nullptr) {
        const char* why = dlerror();
        return fail(why != nullptr ? why : "dlopen failed");
    }
    // Reported before the remaining steps can fail, so a close() caused by such a failure follows
    // a load already noted.
    libraryLoaded();
    lib->m_entry = reinterpret_cast<PFNCHINODEENTRY>(dlsym(lib->m_handle, "ChiNodeEntry"));
    if (lib->m_entry == nullptr) {
        return fail(path + ": no ChiNodeEntry");
    }

    // Filled in before the entry point is called, since that call is handed the table and can read
    // the size from it.
    lib->m_table.size = sizeof(NodeCallbackTable);
    if (options.enter != nullptr) {
        options.enter("ChiNodeEntry");
    }
    lib->m_entry(&lib->m_table);
    if (options.leave != nullptr) {
        options.leave();
    }
    // Without this demand the table is returned as the library left it, so a caller has to check a
    // slot for null before calling it.
    if (!options.requireCallbacks) {
        return lib;
    }

    const NodeCallbackTable& t = lib->m_table;
    const struct {
        bool        empty;
        const char* name;
    } slots[] = {
        { t.pGetCapabilities == nullptr, "pGetCapabilities" },
        { t.pQueryVendorTag == nullptr, "pQueryVendorTag" },
        { t.pCreate == nullptr, "pCreate" },
        { t.pDestroy == nullptr, "pDestroy" },
        { t.pQueryBufferInfo == nullptr, "pQueryBufferInfo" },
        { t.pSetBufferInfo == nullptr, "pSetBufferInfo" },
        { t.pProcessRequest == nullptr, "pProcessRequest" },
        { t.pSetNodeInterface == nullptr, "pSetNodeInterface" },
        { t.pQueryMetadataPublishList == nullptr, "pQueryMetadataPublishList" },
        { t.pFlushRequest == nullptr, "pFlushRequest" },
        { t.pGetFlushResponseTime == nullptr, "pGetFlushResponseTime" },
    };
    // All empty slots are gathered into one message, so a node with several gaps is reported in
    // one go.
    std::string empty;
    for (const auto& s : slots) {
        if (s.empty) {
            empty += (empty.empty() ? "" : ", ") + std::string(s.name);
        }
    }
    if (!empty.empty()) {
        // The comma shows whether there is more than one name: "pCreate" gives "a callback",
        // "pCreate, pFlushRequest" gives "callbacks".
        return fail(path + ": ChiNodeEntry left " + (empty.find(',') == std::string::npos ? "a callback" : "callbacks") +
                    " empty: " + empty);
    }
    return lib;
}

// Needs a loaded library. The result separates a dlclose that failed, a library that is really
// gone and one that is still mapped although dlclose succeeded.
NodeLibrary::Unload NodeLibrary::close(std::string* error)
{
    libraryUnloading();
    const int closed = dlclose(m_handle);
    // Cleared even when dlclose fails, so the destructor does not close the same handle a second
    // time.
    m_handle         = nullptr;
    if (closed != 0) {
        libraryUnloaded(false);
        const char* why = dlerror();
        if (error != nullptr) {
            *error = why != nullptr ? why : "dlclose failed";
        }
        return Unload::Refused;
    }
    /* NOLOAD finds the library only if it is still mapped; the reference it takes goes straight back. */
    void* again = dlopen(loadPath(m_path).c_str(), RTLD_NOW | RTLD_NOLOAD);
    // Success from dlclose says only that one reference was dropped; other references or a
    // no-delete mark can keep the library, with its static data, in the process.
    if (again != nullptr) {
        dlclose(again);
    }
    libraryUnloaded(again == nullptr);
    return again == nullptr ? Unload::Gone : Unload::StaysLoaded;
}

NodeLibrary::~NodeLibrary()
{
    // Does nothing after an explicit close(). With `m_unload` false the library is left mapped on
    // purpose, and its handle is simply dropped.
    if (m_handle != nullptr && m_unload) {
        close(nullptr);
    }
}

} /* namespace chicore */
