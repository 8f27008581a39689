// The built shared objects hold no mutable global state of ours: every data
// object in memory that stays writable after loading belongs to the
// toolchain's start-up code, apart from one record written only at load and
// unload.  Data that only relocation writes (.data.rel.ro,
// the descriptors) must lie inside the segment made read-only after that.

#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// The one record of ours: where the transliteration library was found and
// the module's own reference on it, written when the module is loaded and
// unloaded only (generic_iconv.cpp).
bool load_time_record(const std::string &name) {
    return name == "_ZN12_GLOBAL__N_117icv_translit_homeE";
}

// What crtstuff and the sanitizer runtimes put into writable memory.
bool toolchain_symbol(const std::string &name) {
    static const std::set<std::string> names = {"completed.0", "__dso_handle", "__TMC_END__"};
    for (const char *prefix : {"__asan", "___asan", "__ubsan", "__tsan", "__sancov", "__odr_asan"})
        if (name.rfind(prefix, 0) == 0) return true;
    return names.count(name) != 0;
}

struct finding {
    std::vector<std::string> ours;  // "name (section, size)"
    size_t symbols = 0;             // symbols looked at
    bool has_symtab = false;
};

finding inspect(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> d((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    finding r;
    if (d.size() < sizeof(Elf64_Ehdr) || std::memcmp(d.data(), ELFMAG, SELFMAG) != 0 ||
        d[EI_CLASS] != ELFCLASS64)
        return r;
    const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(d.data());
    const auto *sh = reinterpret_cast<const Elf64_Shdr *>(d.data() + eh->e_shoff);
    const auto *ph = reinterpret_cast<const Elf64_Phdr *>(d.data() + eh->e_phoff);
    const char *shstr = d.data() + sh[eh->e_shstrndx].sh_offset;

    Elf64_Addr relro_lo = 0, relro_hi = 0;
    for (int i = 0; i < eh->e_phnum; ++i)
        if (ph[i].p_type == PT_GNU_RELRO) {
            relro_lo = ph[i].p_vaddr;
            relro_hi = ph[i].p_vaddr + ph[i].p_memsz;
        }
    // Sections that stay writable once loaded.
    std::vector<bool> mutable_section(eh->e_shnum, false);
    for (int i = 0; i < eh->e_shnum; ++i) {
        const bool alloc_write = (sh[i].sh_flags & (SHF_ALLOC | SHF_WRITE)) == (SHF_ALLOC | SHF_WRITE);
        const bool in_relro = sh[i].sh_addr >= relro_lo && sh[i].sh_addr + sh[i].sh_size <= relro_hi;
        mutable_section[i] = alloc_write && !in_relro;
    }
    for (int i = 0; i < eh->e_shnum; ++i) {
        if (sh[i].sh_type != SHT_SYMTAB) continue;
        r.has_symtab = true;
        const char *strtab = d.data() + sh[sh[i].sh_link].sh_offset;
        const auto *sym = reinterpret_cast<const Elf64_Sym *>(d.data() + sh[i].sh_offset);
        for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); ++k) {
            ++r.symbols;
            const int type = ELF64_ST_TYPE(sym[k].st_info);
            if (type != STT_OBJECT && type != STT_TLS && type != STT_COMMON) continue;
            const unsigned idx = sym[k].st_shndx;
            if (idx == SHN_UNDEF || idx >= eh->e_shnum) continue;
            const std::string name = strtab + sym[k].st_name;
            if ((mutable_section[idx] || type == STT_TLS) && !toolchain_symbol(name) &&
                !load_time_record(name))
                r.ours.push_back(name + " (" + (shstr + sh[idx].sh_name) + ", " +
                                 std::to_string(sym[k].st_size) + " bytes)");
        }
    }
    return r;
}

TEST(GlobalState, BuiltObjectsHaveNoMutableGlobals) {
    const std::string dir = ICV_TEST_MODULE_DIR;
    std::vector<std::string> objects = {dir + "/UCS-4BE%HZ-GB2312.so", dir + "/HZ-GB2312%UCS-4BE.so"};
    if (std::ifstream(dir + "/64/glyphmap.so.1")) objects.push_back(dir + "/64/glyphmap.so.1");
    for (const std::string &path : objects) {
        const finding r = inspect(path);
        ASSERT_TRUE(r.has_symtab) << path << ": no symbol table to inspect";
        EXPECT_GT(r.symbols, 20u) << path;
        for (const std::string &s : r.ours) ADD_FAILURE() << path << ": writable global " << s;
    }
}

}  // namespace
