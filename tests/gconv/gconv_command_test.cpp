// The system iconv program with the bridge on GCONV_PATH, on more than a
// mebibyte of real Chinese text: its output must be the project's forward
// module's byte for byte, and reading it back must give the text again.
// The program's 32 KiB output blocks cut the text at many places, in front
// of and behind the bridge.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

#include "gconv_test_util.h"

using namespace gconvtest;

namespace {

constexpr size_t MIN_TEXT = 1u << 20;

struct command_result {
    std::string out;
    std::string err;
    int status = -1;  // exit status
};

class IconvCommand : public ::testing::Test {
protected:
    static inline std::string dir;
    static inline std::string all_utf8, all_hz;    // the text as found, transliterated
    static inline std::string all_plain_hz;        // what GB2312 lacks as "?", as the module writes it
    static inline std::string gb_utf8, gb_hz;      // only the lines GB2312 holds whole
    static inline std::string gb_back_utf8;        // gb_utf8 as read back: U+30FB and U+2015 as the table's values
    static inline size_t all_count = 0;

    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/icvhz-gconv-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        icvtest::loaded_module fwd(icvtest::module_path("UCS-4BE%HZ-GB2312"));
        std::u32string all, gb;
        forward_encoder encode(fwd);
        for (const std::u32string &line : corpus_lines(dir + "/corpus.txt", MIN_TEXT)) {
            all += line + U"\n";
            if (encode(line).count == 0) gb += line + U"\n";
        }
        // What the catalogues rarely have: characters GB2312 lacks, from
        // other planes too, and text from the Basic Multilingual Plane's end.
        all += U"€ 與 \U0001D11E \U00020000 ～ ｜ \uFFFD \uFEFF mixed ~ end\n";
        ASSERT_FALSE(gb.empty()) << "no zh_CN text that GB2312 holds whole";
        while (utf8_encode(gb).size() < MIN_TEXT) gb += gb;
        const forward_result a = forward(fwd, all, CB_NON_ID_TRANSLITERATE);
        all_utf8 = utf8_encode(all);
        all_plain_hz = forward(fwd, all).hz;
        all_hz = a.hz;
        all_count = a.count;
        gb_utf8 = utf8_encode(gb);
        std::u32string back = gb;
        for (char32_t &c : back) c = c == U'\u30FB' ? U'\u00B7' : c == U'\u2015' ? U'\u2014' : c;
        gb_back_utf8 = utf8_encode(back);
        gb_hz = forward(fwd, gb).hz;
        ASSERT_GT(all_count, 0u);
        ASSERT_NE(gb_hz.find("~{"), std::string::npos);
        write_file(dir + "/all.utf8", all_utf8);
        write_file(dir + "/all.hz", all_hz);
        write_file(dir + "/gb.utf8", gb_utf8);
        write_file(dir + "/gb.hz", gb_hz);
        write_file(dir + "/all.ucs4", icvtest::as_text(icvtest::ucs4be(all)));
        write_file(dir + "/gb.ucs4", icvtest::as_text(icvtest::ucs4be(gb)));
    }

    static void TearDownTestSuite() {
        const std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir;
    }

    // `program args < input` with GCONV_PATH set for it alone.
    static command_result run(const std::string &gconv_path, const std::string &program,
                              const std::string &args, const std::string &input) {
        const std::string out = dir + "/out", err = dir + "/err";
        const std::string cmd = "GCONV_PATH='" + gconv_path + "' " + program + " " + args + " < '" + input +
                                "' > '" + out + "' 2> '" + err + "'";
        const int raw = std::system(cmd.c_str());
        command_result r;
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = read_file(out);
        r.err = read_file(err);
        return r;
    }

    static command_result iconv(const std::string &gconv_path, const std::string &args,
                                const std::string &input) {
        return run(gconv_path, "iconv", args, input);
    }

    static const char *const CONFIGS[2];
};

// With the INTERNAL lines the C library chains UTF-8 -> INTERNAL -> HZ; with
// the UCS4 lines only, UTF-8 -> INTERNAL -> UCS4 -> HZ; the third is the
// bridge without its character table.
const char *const IconvCommand::CONFIGS[2] = {ICV_TEST_GCONV_DIR, ICV_TEST_GCONV_UCS4_ONLY_DIR};

// Text GB2312 holds whole as it is; the whole text with //TRANSLIT (which a
// plain conversion stops in, see LackingCharacterAsTheCLibraryDoes).
TEST_F(IconvCommand, Utf8ToHzIsTheModulesOutput) {
    for (const char *config : CONFIGS) {
        for (const char *name : {"HZ-GB2312", "HZ", "HZ-GB-2312"}) {
            const command_result r = iconv(config, std::string("-f UTF-8 -t ") + name, dir + "/gb.utf8");
            EXPECT_EQ(r.status, 0) << config << " " << name << ": " << r.err;
            EXPECT_TRUE(r.out == gb_hz) << config << " " << name << ": output differs from the module's ("
                                        << r.out.size() << " vs " << gb_hz.size() << " bytes)";
        }
        const command_result r = iconv(config, "-f UTF-8 -t HZ-GB2312//TRANSLIT", dir + "/all.utf8");
        EXPECT_EQ(r.status, 0) << config << ": " << r.err;
        EXPECT_TRUE(r.out == all_hz) << config << ": //TRANSLIT differs from the module's ("
                                     << r.out.size() << " vs " << all_hz.size() << " bytes)";
    }
}

TEST_F(IconvCommand, Ucs4ToHzIsTheModulesOutput) {
    const command_result r = iconv(ICV_TEST_GCONV_DIR, "-f UCS-4BE -t HZ-GB2312", dir + "/gb.ucs4");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == gb_hz) << "output differs from the module's";
}

// A character GB2312 lacks, side by side with the C library's own GB2312
// converter on the same text: the same exit status and message without a
// flag, with -c and with //TRANSLIT, and without //TRANSLIT the same text
// once read back.
TEST_F(IconvCommand, LackingCharacterAsTheCLibraryDoes) {
    struct flag_case {
        const char *args;    // before the target name
        const char *suffix;  // after it
    } cases[] = {{"", ""}, {"-c", ""}, {"", "//TRANSLIT"}, {"-c", "//TRANSLIT"}};
    const std::string texts[] = {"a中€b\n", "中文 \xF0\x9D\x84\x9E x 與\n", "€"};
    for (size_t i = 0; i < std::size(texts); ++i) {
        const std::string in = dir + "/lacking" + std::to_string(i) + ".utf8";
        write_file(in, texts[i]);
        for (const flag_case &k : cases) {
            const std::string hz_args = std::string(k.args) + " -f UTF-8 -t HZ-GB2312" + k.suffix;
            const std::string gb_args = std::string(k.args) + " -f UTF-8 -t GB2312" + k.suffix;
            for (const char *config : CONFIGS) {
                SCOPED_TRACE(testing::Message() << config << ": " << hz_args << " on text " << i);
                const command_result hz = iconv(config, hz_args, in);
                const command_result gb = iconv(config, gb_args, in);
                EXPECT_EQ(hz.status, gb.status) << hz.err;
                EXPECT_EQ(hz.err, gb.err);
                const std::string hz_file = dir + "/got.hz", gb_file = dir + "/got.gb";
                write_file(hz_file, hz.out);
                write_file(gb_file, gb.out);
                // The transliterations differ: ours also simplifies.
                if (*k.suffix == '\0') {
                    EXPECT_EQ(iconv(config, "-f HZ-GB2312 -t UTF-8", hz_file).out,
                              iconv(config, "-f GB2312 -t UTF-8", gb_file).out);
                }
            }
        }
    }
    // Without a flag it is the C library's "illegal input" at that character.
    const command_result r = iconv(ICV_TEST_GCONV_DIR, "-f UTF-8 -t HZ-GB2312", dir + "/lacking0.utf8");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "a~{VP");
    EXPECT_NE(r.err.find("position 4"), std::string::npos) << r.err;
}

TEST_F(IconvCommand, HzToUtf8GivesTheTextBack) {
    for (const char *config : CONFIGS) {
        const command_result r = iconv(config, "-f HZ-GB2312 -t UTF-8", dir + "/gb.hz");
        EXPECT_EQ(r.status, 0) << config << ": " << r.err;
        EXPECT_TRUE(r.out == gb_back_utf8) << config << ": not the text back";
    }
}

TEST_F(IconvCommand, HzToUtf8ReadsWhatTheModuleWrote) {
    icvtest::loaded_module rev(icvtest::module_path("HZ-GB2312%UCS-4BE"));
    const std::string expected = utf8_encode(backward(rev, all_hz));
    for (const char *config : CONFIGS) {
        const command_result r = iconv(config, "-f HZ -t UTF-8", dir + "/all.hz");
        EXPECT_EQ(r.status, 0) << config << ": " << r.err;
        EXPECT_TRUE(r.out == expected) << config << ": differs from the reverse module's reading";
    }
}

TEST_F(IconvCommand, HzToHzKeepsCanonicalText) {
    // Directly, and as two bridge steps side by side.
    for (const char *config : CONFIGS) {
        const command_result r = iconv(config, "-f HZ -t HZ-GB2312", dir + "/all.hz");
        EXPECT_EQ(r.status, 0) << config << ": " << r.err;
        EXPECT_TRUE(r.out == all_hz) << config << ": HZ to HZ changed the text";
    }
}

TEST_F(IconvCommand, DroppingIllegalBytes) {
    // A byte no HZ text has, at the start of every 50th line, where the text
    // is in ASCII mode.
    std::string damaged;
    size_t line = 0;
    for (size_t i = 0; i < gb_hz.size(); ++i) {
        if ((i == 0 || gb_hz[i - 1] == '\n') && line++ % 50 == 0) damaged += '\xFF';
        damaged += gb_hz[i];
    }
    write_file(dir + "/damaged.hz", damaged);
    for (const char *config : CONFIGS) {
        const command_result strict = iconv(config, "-f HZ -t UTF-8", dir + "/damaged.hz");
        EXPECT_EQ(strict.status, 1) << config;
        EXPECT_NE(strict.err.find("position 0"), std::string::npos) << strict.err;
        const command_result dropped = iconv(config, "-c -f HZ -t UTF-8", dir + "/damaged.hz");
        EXPECT_TRUE(dropped.out == gb_back_utf8) << config << ": -c did not give the text without the bytes";
    }
}

// GB2312 text as the C library's own converter writes and reads it (0xA1A4
// and 0xA1AA as U+30FB and U+2015) to HZ: the bridge takes the older values
// as the same codes.  Back to GB2312 the C library's encoder takes only
// those older values, not U+00B7 and U+2014 that HZ reads as, so the way
// back is byte for byte on the text without them.
TEST_F(IconvCommand, Gb2312ToHzAndBack) {
    const command_result gb = iconv(ICV_TEST_GCONV_DIR, "-f UTF-8 -t GB2312", dir + "/gb.utf8");
    ASSERT_EQ(gb.status, 0) << gb.err;
    ASSERT_NE(gb.out.find("\xA1\xAA"), std::string::npos) << "the text has no 0xA1AA to try";
    write_file(dir + "/gb.gb2312", gb.out);
    std::string plain, line;  // the lines without 0xA1A4 and 0xA1AA
    for (char c : gb.out) {
        line += c;
        if (c != '\n') continue;
        if (line.find("\xA1\xA4") == std::string::npos && line.find("\xA1\xAA") == std::string::npos) plain += line;
        line.clear();
    }
    ASSERT_GT(plain.size(), gb.out.size() / 2);
    write_file(dir + "/plain.gb2312", plain);
    for (const char *config : CONFIGS) {
        SCOPED_TRACE(config);
        const command_result hz = iconv(config, "-f GB2312 -t HZ-GB2312", dir + "/gb.gb2312");
        EXPECT_EQ(hz.status, 0) << hz.err;
        EXPECT_TRUE(hz.out == gb_hz) << "GB2312 to HZ differs from the module's HZ of the text ("
                                     << hz.out.size() << " vs " << gb_hz.size() << " bytes)";
        const command_result plain_hz = iconv(config, "-f GB2312 -t HZ-GB2312", dir + "/plain.gb2312");
        EXPECT_EQ(plain_hz.status, 0) << plain_hz.err;
        write_file(dir + "/plain.hz", plain_hz.out);
        const command_result back = iconv(config, "-f HZ-GB2312 -t GB2312", dir + "/plain.hz");
        EXPECT_EQ(back.status, 0) << back.err;
        EXPECT_TRUE(back.out == plain) << "HZ back to GB2312 is not the GB2312 text";
    }
}

TEST_F(IconvCommand, IncompleteAtTheEnd) {
    write_file(dir + "/cut.hz", "A~{V");
    const command_result r = iconv(ICV_TEST_GCONV_DIR, "-f HZ -t UTF-8", dir + "/cut.hz");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "A");
    EXPECT_NE(r.err.find("incomplete"), std::string::npos) << r.err;
}

TEST_F(IconvCommand, ProjectToolAgrees) {
    const std::string tool = ICV_TEST_BINARY_DIR "/bin/icvconv";
    ASSERT_EQ(access(tool.c_str(), X_OK), 0) << tool;
    const command_result r = run(ICV_TEST_GCONV_DIR, tool, "--replace-char -f UTF-8 -t HZ-GB2312", dir + "/all.utf8");
    // Status 1 says characters became "?", as the module writes them.
    EXPECT_TRUE(r.status == 0 || (r.status == 1 && r.err.find("written as \"?\"") != std::string::npos))
        << r.status << ": " << r.err;
    EXPECT_TRUE(r.out == all_plain_hz) << "icvconv and the module differ";
}

}  // namespace
