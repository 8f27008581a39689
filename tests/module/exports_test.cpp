// A module exports exactly the entry points a host and other modules use.

#include <elf.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

// Defined global symbols of an ELF64 shared object's dynamic symbol table.
std::set<std::string> dynamic_exports(const std::string &path) {
    // A file that cannot be opened reads as an empty image, so the size check below returns an
    // empty set instead of failing here; the callers' comparisons then show it.
    std::ifstream f(path, std::ios::binary);
    std::vector<char> img((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::set<std::string> names;
    if (img.size() < sizeof(Elf64_Ehdr)) return names;
    const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(img.data());
    // The octal escape ends after three digits, so the literal is the four magic bytes 0x7F, E, L,
    // F. The section table has to end inside the image before the loop may index it, and the Elf64
    // structures fit the 64-bit class alone.
    if (std::string(reinterpret_cast<const char *>(eh->e_ident), 4) != "\177ELF" ||
        eh->e_ident[EI_CLASS] != ELFCLASS64 || eh->e_shoff + eh->e_shnum * sizeof(Elf64_Shdr) > img.size())
        return names;
    const auto *sh = reinterpret_cast<const Elf64_Shdr *>(img.data() + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
        if (sh[i].sh_type != SHT_DYNSYM) continue;
        // For a symbol table section, sh_link is the index of its string table; st_name is an
        // offset into that table.
        const Elf64_Shdr &strtab = sh[sh[i].sh_link];
        const auto *sym = reinterpret_cast<const Elf64_Sym *>(img.data() + sh[i].sh_offset);
        const size_t count = sh[i].sh_size / sizeof(Elf64_Sym);
        for (size_t k = 0; k < count; ++k) {
            const unsigned bind = ELF64_ST_BIND(sym[k].st_info);
            // Undefined entries are imports, and local ones are invisible to a loader. Weak
            // definitions count as exports because other objects can bind to them.
            if (sym[k].st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
            names.insert(img.data() + strtab.sh_offset + sym[k].st_name);
        }
    }
    return names;
}

std::vector<std::string> built_modules() {
    std::vector<std::string> found;
    // A directory that does not exist is skipped. A module present in both is listed twice, once
    // per path, so each copy is checked.
    for (const char *dir : {ICV_TEST_MODULE_DIR, ICV_TEST_BINARY_DIR "/iconv-install"}) {
        DIR *d = opendir(dir);
        if (!d) continue;
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            // The percent sign tells a module from other shared objects. The length test comes
            // before substr, whose unsigned start would wrap for a name shorter than the suffix.
            if (n.find('%') != std::string::npos && n.size() > 3 && n.substr(n.size() - 3) == ".so")
                found.push_back(std::string(dir) + "/" + n);
        }
        closedir(d);
    }
    return found;
}

// The descriptor a module named "FROM%TO.so" exports for each of its names.
std::string descriptor_of(const std::string &encoding) {
    if (encoding == "UCS-4BE") return "ucs4be_desc";
    if (encoding == "HZ-GB2312") return "hzgb2312_desc";
    if (encoding == "UTF-8") return "utf8_desc";
    // No symbol can match this text, so an unlisted encoding fails the set comparison and the
    // message names it.
    return "unknown encoding " + encoding;
}

TEST(ModuleExports, ExactlyTheNineEntryPointsAndTheTwoDescriptorsOfItsPair) {
    const std::vector<std::string> modules = built_modules();
    std::set<std::string> names;
    for (const std::string &path : modules) {
        const std::string file = path.substr(path.rfind('/') + 1);
        names.insert(file);
        const size_t pct = file.find('%');
        std::set<std::string> expected = {
            "_icv_open",           "_icv_open_attr",       "_icv_close",
            "_icv_iconv",          "_icv_iconvstr",        "_icv_iconvctl",
            "_generic_iconv_open", "_generic_iconv_close", "_generic_iconv"};
        expected.insert(descriptor_of(file.substr(0, pct)));
        // The 4 covers the percent sign and ".so". For "UTF-8%UCS-4BE.so", 16 characters with pct
        // 5, the length is 16 - 5 - 4 = 7, which gives "UCS-4BE".
        expected.insert(descriptor_of(file.substr(pct + 1, file.size() - pct - 4)));
        EXPECT_EQ(dynamic_exports(path), expected) << path;
    }
    // The loop above passes when it has nothing to look at, so the six modules are also required
    // by name.
    for (const char *m : {"UCS-4BE%HZ-GB2312.so", "HZ-GB2312%UCS-4BE.so", "UTF-8%HZ-GB2312.so",
                          "HZ-GB2312%UTF-8.so", "UTF-8%UCS-4BE.so", "UCS-4BE%UTF-8.so"})
        EXPECT_TRUE(names.count(m)) << m << " not built in " ICV_TEST_MODULE_DIR;
}

TEST(ModuleExports, ReaderSeesSymbolsOfAnyObject) {
    // The reader must not come back empty for a file with exports, or the
    // test above could pass on nothing.
    EXPECT_TRUE(dynamic_exports("/lib/x86_64-linux-gnu/libc.so.6").count("malloc"));
}

}  // namespace
