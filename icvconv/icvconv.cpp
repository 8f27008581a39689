// icvconv: converts files between character encodings through the
// conversion modules, like iconv(1).  Exit status: 0 all converted exactly,
// 1 input was illegal or incomplete (conversion stopped) or characters were
// replaced or dropped, 2 the conversion could not be run as asked.

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <langinfo.h>
#include <locale.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "icv_host.h"
#include "input_map.h"
#include "output.h"
#include "progress.h"

#ifndef ICVCONV_VERSION
#error "ICVCONV_VERSION must be defined"
#endif

namespace {

// Runs one conversion from the command line: main parses the options, settles both encodings and
// the flag word, has a plan made, and feeds every input through a single converter into one
// output. The flag word must be complete before the plan is made, as the plan is built from it.
// Problems with one input are reported and turned into the exit status, where the highest value
// wins. That status, and whether the input stopped the run, decide at the end if the output is
// committed or discarded. Messages go through say or note, which share the global meter pointer so
// that they do not run into a progress line.
constexpr int EXIT_LOSSY = 1;  // also: illegal or incomplete input
constexpr int EXIT_TROUBLE = 2;
const char PROG[] = "icvconv";

// Points at a local variable of main, which sets it once the meter exists and clears it before the
// closing messages.
icvconv::progress_meter *g_meter = nullptr;  // set while a progress line may be drawn
bool g_silent = false;                       // -s

void vsay(const char *fmt, va_list ap) {
    // Messages and the progress line both go to standard error, so the meter has to give up its
    // line before the text is written.
    if (g_meter) g_meter->break_line();
    std::fprintf(stderr, "%s: ", PROG);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
}

// An error: always shown.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsay(fmt, ap);
    va_end(ap);
}

// A note about a conversion that went on (the exit status tells as well): -s hides it.
void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char *fmt, ...) {
    if (g_silent) return;
    va_list ap;
    va_start(ap, fmt);
    vsay(fmt, ap);
    va_end(ap);
}

[[noreturn]] void usage_error(const std::string &what) {
    // The text can hold words from the command line, so it is passed as an argument; a percent
    // sign in it would otherwise be read as a format.
    say("%s", what.c_str());
    std::fprintf(stderr, "Try '%s --help' for more information.\n", PROG);
    std::exit(EXIT_TROUBLE);
}

void print_help() {
    // This is a printf format: a literal percent sign has to be doubled, and PROG is passed once
    // for each %s.
    std::printf(
        "Usage: %s [-f FROM] [-t TO] [OPTION...] [FILE...]\n"
        "       %s -l\n"
        "Convert the text in each FILE (or standard input) from encoding FROM to TO\n"
        "through the conversion module FROM%%TO.so, or, where there is none, through\n"
        "FROM%%UCS-4BE.so then UCS-4BE%%TO.so, or with the C library's iconv(3) for the\n"
        "other side of a pair.  FILE \"-\" is standard input.\n"
        "\n"
        "Encodings (names in any case; HZ and HZ-GB-2312 are HZ-GB2312, UTF8 is UTF-8,\n"
        "UCS-4 and UCS4 are UCS-4BE):\n"
        "  -f, --from-code=FROM   encoding of the input; the locale's character set if not given\n"
        "  -t, --to-code=TO       encoding of the output; the locale's character set if not given\n"
        "                         TO//TRANSLIT is --translit, TO//IGNORE is -c, as in iconv(1)\n"
        "  -l, --list             list the conversions as \"FROM -> TO\", then the other names\n"
        "\n"
        "Output:\n"
        "  -o, --output=FILE      write to FILE instead of standard output (\"-\" is standard\n"
        "                         output); FILE is replaced only when every input converted,\n"
        "                         and may be an input (converted in place)\n"
        "  -s, --silent           no notes about replaced characters; errors still shown\n"
        "\n"
        "Characters that cannot be converted (flag bits of the module in brackets):\n"
        "  -c                     drop illegal input and characters TO lacks (0x0900)\n"
        "      --replace-char     replace illegal input and characters TO lacks by the\n"
        "                         replacement character \"?\" (0x0002)\n"
        "      --replace-hex      replace illegal input by IL--XX and characters TO lacks\n"
        "                         by NI--XX, XX being the hex value of each input byte (0x1200)\n"
        "      --restore-hex      turn IL--XX and NI--XX in the input back into the byte XX\n"
        "                         (0x2400)\n"
        "      --translit         transliterate characters TO lacks, before -c drops\n"
        "                         what has no answer (0x24000)\n"
        "      --flags=N          OR the flag word N (decimal or 0x hex) into the above\n"
        "  Through two modules, the first gets the illegal-input bits, the second the\n"
        "  restoration bits, both the others.\n"
        "  Without any of these, illegal input and a character TO lacks stop the\n"
        "  conversion (the latter through 0x10000, left out with --replace-char or\n"
        "  --translit), as in iconv(1).\n"
        "\n"
        "Modules:\n"
        "      --module-dir=DIRS  look for modules in DIRS (colon-separated; repeatable)\n"
        "                         instead of $ICV_MODULE_PATH or the installed directory\n"
        "\n"
        "Other:\n"
        "      --progress[=force] show bytes done, rate, percent and time left on standard\n"
        "                         error; only when it is a terminal unless \"force\"\n"
        "  -v, --verbose          say which modules and flag words are used\n"
        "  -h, --help             show this help and exit\n"
        "  -V, --version          show the version and exit\n"
        "\n"
        "Exit status: 0 everything converted exactly; 1 illegal or incomplete input\n"
        "stopped the conversion (after writing what came before it), or characters\n"
        "were replaced or dropped; 2 bad usage, unknown conversion, unreadable input\n"
        "or unwritable output.\n",
        PROG, PROG);
}

// A flag word: decimal, or hex with 0x; any 32-bit value.
bool parse_word(const char *s, uint32_t &out) {
    if (!*s) return false;
    int base = 10;
    // The prefix is taken off by hand and the base fixed, so "010" is decimal 10 rather than
    // octal, and "0x" with no digits is refused.
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
        if (!*s) return false;
    }
    // strtoull would also take leading spaces, a sign or a second 0x, so every character is
    // checked before it is called.
    for (const char *p = s; *p; ++p)
        if (base == 10 ? !std::isdigit(static_cast<unsigned char>(*p)) : !std::isxdigit(static_cast<unsigned char>(*p)))
            return false;
    // strtoull reports overflow through errno and does not reset it on success, so an old value
    // must be cleared first.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(s, &end, base);
    // 0xFFFFFFFF still passes and 0x100000000 does not, although it fits the 64-bit result.
    if (errno || *end || v > 0xFFFFFFFFull) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

// -c and //IGNORE; --translit and //TRANSLIT.  Together the module is to
// transliterate first and drop only what has no answer.
constexpr uint32_t DROP_BITS = CB_ILLEGAL_DISCARD | CB_NON_ID_DISCARD;
constexpr uint32_t TRANSLIT_BITS = CB_NON_ID_TRANSLITERATE | ICV_NON_ID_TRANSLIT_FIRST;

// Empty from or to stands for the locale's character set, and empty output for standard output.
// have_module_dirs is kept apart from the list, so that the option overrides the environment even
// if its list came out empty.
struct options {
    std::string from, to, output;
    bool list = false, verbose = false, silent = false;
    enum { no_progress, tty_progress, forced_progress } progress = no_progress;
    uint32_t flags = 0;
    std::vector<std::string> module_dirs;
    bool have_module_dirs = false;
    size_t buffer_size = icvhost::stream_converter::DEFAULT_READ_SIZE;
    std::vector<std::string> files;
};

enum long_only {
    // Starts above any character code, so these values cannot collide with the short options in
    // the same switch.
    OPT_REPLACE_CHAR = 256,
    OPT_REPLACE_HEX,
    OPT_RESTORE_HEX,
    OPT_TRANSLIT,
    OPT_FLAGS,
    OPT_MODULE_DIR,
    OPT_PROGRESS,
    OPT_BUFFER_SIZE,
};

options parse(int argc, char **argv) {
    static const option longs[] = {
        {"from-code", required_argument, nullptr, 'f'},
        {"to-code", required_argument, nullptr, 't'},
        {"output", required_argument, nullptr, 'o'},
        {"list", no_argument, nullptr, 'l'},
        {"verbose", no_argument, nullptr, 'v'},
        {"silent", no_argument, nullptr, 's'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {"replace-char", no_argument, nullptr, OPT_REPLACE_CHAR},
        {"replace-hex", no_argument, nullptr, OPT_REPLACE_HEX},
        {"restore-hex", no_argument, nullptr, OPT_RESTORE_HEX},
        {"translit", no_argument, nullptr, OPT_TRANSLIT},
        {"flags", required_argument, nullptr, OPT_FLAGS},
        {"module-dir", required_argument, nullptr, OPT_MODULE_DIR},
        {"progress", optional_argument, nullptr, OPT_PROGRESS},
        // For tests: the read size, which moves the buffer boundaries.
        {"buffer-size", required_argument, nullptr, OPT_BUFFER_SIZE},
        {nullptr, 0, nullptr, 0},
    };
    options o;
    // Silences getopt's own messages; usage_error prints them in this program's form and exits
    // with its status.
    opterr = 0;
    int c;
    // The leading colon makes a missing argument come back as ':' instead of '?', so the two
    // mistakes get different messages.
    while ((c = getopt_long(argc, argv, ":f:t:o:clsvhV", longs, nullptr)) != -1) {
        switch (c) {
        case 'f':
            // A repeated -f, -t or -o replaces the earlier value, whereas the flag options below
            // add up, in any order.
            o.from = optarg;
            break;
        case 't':
            o.to = optarg;
            break;
        case 'o':
            // "-" is standard output, as for iconv(1).
            o.output = std::strcmp(optarg, "-") == 0 ? "" : optarg;
            break;
        case 'c':
            o.flags |= DROP_BITS;
            break;
        case 'l':
            o.list = true;
            break;
        case 'v':
            o.verbose = true;
            break;
        case 's':
            o.silent = true;
            break;
        case 'h':
            print_help();
            std::exit(0);
        case 'V':
            std::printf("%s (icvhz) %s\n", PROG, ICVCONV_VERSION);
            std::exit(0);
        case OPT_REPLACE_CHAR:
            o.flags |= CB_ILLEGAL_REPLACE_CHAR;
            break;
        case OPT_REPLACE_HEX:
            o.flags |= CB_ILLEGAL_REPLACE_HEX | CB_NON_ID_REPLACE_HEX;
            break;
        case OPT_RESTORE_HEX:
            o.flags |= CB_ILLEGAL_RESTORE_HEX | CB_NON_ID_RESTORE_HEX;
            break;
        case OPT_TRANSLIT:
            o.flags |= TRANSLIT_BITS;
            break;
        case OPT_FLAGS: {
            uint32_t w;
            if (!parse_word(optarg, w)) usage_error(std::string("invalid flag word \"") + optarg + "\"");
            o.flags |= w;
            break;
        }
        case OPT_MODULE_DIR:
            o.have_module_dirs = true;
            // Directories from repeated options are appended, so they keep the order of the
            // command line.
            for (std::string &d : icvhost::split_dir_list(optarg)) o.module_dirs.push_back(std::move(d));
            break;
        case OPT_PROGRESS:
            // An optional argument counts only when joined with "=". In "--progress force", optarg
            // is null and "force" becomes a file name.
            if (!optarg)
                o.progress = options::tty_progress;
            else if (std::strcmp(optarg, "force") == 0)
                o.progress = options::forced_progress;
            else
                usage_error(std::string("invalid --progress argument \"") + optarg + "\" (only \"force\")");
            break;
        case OPT_BUFFER_SIZE: {
            uint32_t n;
            // The limit is 64 MiB, or 67108864 bytes, and is itself allowed. The size may be given
            // in hex, as parse_word reads it.
            if (!parse_word(optarg, n) || n == 0 || n > (64u << 20))
                usage_error(std::string("invalid buffer size \"") + optarg + "\"");
            o.buffer_size = n;
            break;
        }
        case ':':
            usage_error(std::string("option '") + argv[optind - 1] + "' needs an argument");
        default:
            usage_error(std::string("unknown option '") + argv[optind - 1] + "'");
        }
    }
    // getopt_long has left optind at the first operand once it returns -1.
    for (int i = optind; i < argc; ++i) o.files.emplace_back(argv[i]);
    return o;
}

// The conversions, then the other names of the encodings in them.  Finding
// no module at all is worth an exit status.
int list_conversions(const std::vector<std::string> &dirs, bool verbose) {
    const std::vector<icvhost::conversion> all = icvhost::list_conversions(dirs);
    for (const icvhost::conversion &c : all) {
        if (verbose)
            std::printf("%s -> %s\t%s\n", c.from.c_str(), c.to.c_str(), c.how.c_str());
        else
            std::printf("%s -> %s\n", c.from.c_str(), c.to.c_str());
    }
    // Where a module reads or writes UTF-8, the other side can be any
    // encoding the C library knows.
    std::vector<std::string> through_libc;
    for (const icvhost::conversion &c : all) {
        // Exactly one side must be UTF-8. A conversion from UTF-8 to some X lets the C library
        // supply the input side, hence "ENCODING -> X" below; one into UTF-8 gives the reverse.
        const bool read = icvhost::is_utf8_name(c.from) && !icvhost::is_utf8_name(c.to);
        const bool write = icvhost::is_utf8_name(c.to) && !icvhost::is_utf8_name(c.from);
        // A description containing ", then" marks a conversion in several steps, which is left out
        // of this list.
        if (read && c.how.find(", then") == std::string::npos) through_libc.push_back("ENCODING -> " + c.to);
        if (write && c.how.find(", then") == std::string::npos) through_libc.push_back(c.from + " -> ENCODING");
    }
    if (!through_libc.empty()) {
        std::printf("\nThrough the C library's iconv(3), by UTF-8, for every ENCODING that iconv -l lists:\n");
        for (const std::string &l : through_libc) std::printf("%s\n", l.c_str());
    }
    bool heading = false;
    for (const icvhost::known_encoding &k : icvhost::known_encodings()) {
        // An encoding is listed with its aliases only if some conversion found above uses it, and
        // the heading waits for the first such encoding.
        const bool used = std::any_of(all.begin(), all.end(), [&](const icvhost::conversion &c) {
            return c.from == k.name || c.to == k.name;
        });
        if (!used) continue;
        if (!heading) std::printf("\nOther names:\n");
        heading = true;
        std::string names;
        // The alias list can contain empty entries, which are skipped so that no stray comma is
        // printed.
        for (std::string_view a : k.aliases)
            if (!a.empty()) names += (names.empty() ? "" : ", ") + std::string(a);
        // Printed by length, so the name needs no terminator; the precision argument has to be an
        // int.
        std::printf("%.*s: %s\n", static_cast<int>(k.name.size()), k.name.data(), names.c_str());
    }
    // Output to a file or pipe is buffered, so a full disk may show up only at the flush. Without
    // this check a cut-off list would end with status 0.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) return EXIT_TROUBLE;
    // Checked last, so whatever conversions there are without modules have been listed before the
    // status becomes 2.
    if (icvhost::list_modules(dirs).empty()) {
        std::string joined;
        for (const std::string &d : dirs) joined += (joined.empty() ? "" : ":") + d;
        say("no conversion modules found in %s", joined.empty() ? "(no directory)" : joined.c_str());
        return EXIT_TROUBLE;
    }
    return 0;
}

std::string display_name(const std::string &file) { return file == "-" ? "(standard input)" : file; }

// dev+ino of a regular file, for telling whether the output would overwrite an input.
struct file_id {
    // False by default, so a file whose status cannot be read compares as no match.
    bool regular = false;
    dev_t dev = 0;
    ino_t ino = 0;
};
file_id id_of(const struct stat &sb) { return {S_ISREG(sb.st_mode), sb.st_dev, sb.st_ino}; }

}  // namespace

int main(int argc, char **argv) {
    // Help, version and usage errors exit inside parse; past this point the options are well
    // formed.
    options o = parse(argc, argv);
    g_silent = o.silent;

    std::vector<std::string> dirs;
    // The option wins over the environment variable, which wins over the installed directory. An
    // empty variable counts as unset.
    if (o.have_module_dirs) {
        dirs = o.module_dirs;
    } else if (const char *env = std::getenv("ICV_MODULE_PATH"); env && *env) {
        dirs = icvhost::split_dir_list(env);
    } else {
        dirs = icvhost::default_module_dirs();
    }
    if (o.verbose) {
        std::string joined;
        for (const std::string &d : dirs) joined += (joined.empty() ? "" : ":") + d;
        say("module directories: %s", joined.c_str());
    }

    // Listing needs no encodings, so it returns before the locale is consulted.
    if (o.list) return list_conversions(dirs, o.verbose);
    // As in iconv(1), what is not named is the locale's character set.
    bool from_locale = false, to_locale = false;
    if (o.from.empty() || o.to.empty()) {
        // A program starts in the "C" locale, and nl_langinfo would describe that one without this
        // call. Only the character type category is set, so the other categories stay as they
        // were.
        setlocale(LC_CTYPE, "");
        const char *codeset = nl_langinfo(CODESET);
        // The fallback is the name glibc itself gives for the character set of the "C" locale.
        const std::string charset = codeset && *codeset ? codeset : "ANSI_X3.4-1968";
        if (o.from.empty()) o.from = charset, from_locale = true;
        if (o.to.empty()) o.to = charset, to_locale = true;
        if (o.verbose)
            say("the locale's character set %s is %s", charset.c_str(),
                from_locale && to_locale ? "FROM and TO" : from_locale ? "FROM" : "TO");
    }

    std::string error;
    const std::optional<icvhost::typed_name> from = icvhost::parse_typed_name(o.from, error);
    // usage_error does not return, so from and to can be dereferenced from here on.
    if (!from) usage_error(error);
    const std::optional<icvhost::typed_name> to = icvhost::parse_typed_name(o.to, error);
    if (!to) usage_error(error);
    // As in iconv(1), the suffixes of the target name decide; those of the
    // source name are read and have no effect.
    if (to->ignore) o.flags |= DROP_BITS;
    // Has to come before the stop bit is decided, because the transliteration bit keeps that bit
    // out.
    if (to->translit) o.flags |= TRANSLIT_BITS;
    // As iconv(1): a character TO lacks stops the conversion, unless it is
    // to be replaced or transliterated (other answers come before the stop).
    if (!(o.flags & (CB_ILLEGAL_REPLACE_CHAR | CB_NON_ID_TRANSLITERATE))) o.flags |= ICV_NON_ID_STOP;
    // What a character without an answer becomes, for the notes.
    const bool question_mark = !(o.flags & (ICV_NON_ID_STOP | CB_NON_ID_DISCARD | CB_NON_ID_REPLACE_HEX));
    // Dropping is worth a note only where transliteration was asked for as well and found no
    // answer. With -c alone the user asked for the drop, so neither this nor question_mark is set
    // and no note appears.
    const bool dropped_note = (o.flags & CB_NON_ID_TRANSLITERATE) && (o.flags & CB_NON_ID_DISCARD) &&
                              !(o.flags & CB_NON_ID_REPLACE_HEX);

    std::optional<icvhost::plan> plan = icvhost::make_plan(dirs, from->encoding, to->encoding, o.flags, error);
    if (!plan) {
        // A name the user did not type can puzzle in an error message, so the text says which side
        // came from the locale and which option sets it.
        if (from_locale || to_locale)
            error += from_locale && to_locale ? "; both are the locale's character set, give -f and -t"
                     : from_locale            ? "; FROM is the locale's character set, give -f"
                                              : "; TO is the locale's character set, give -t";
        say("%s", error.c_str());
        return EXIT_TROUBLE;
    }
    // The module that writes the output loads the library at open; a handle
    // of our own tells.
    if ((o.flags & CB_NON_ID_TRANSLITERATE) && !plan->modules.empty() &&
        plan->modules.size() == plan->steps.size()) {
        // Reached only when every step of the plan has a module; the last of them writes the
        // output, so it is the one to ask.
        const std::string &path = plan->modules.back().path;
        std::string why;
        std::unique_ptr<icvhost::module> m = icvhost::module::load(path, why);
        // A module that does not load or open here just skips the note; this handle serves the
        // question and nothing else.
        generic_iconv_state *cd = m ? m->open() : ICV_INVALID_HANDLE;
        if (cd != ICV_INVALID_HANDLE) {
            // Starts at 0, and a failing request counts as not loaded too, so a module that does
            // not know the request also leads to the note.
            int loaded = 0;
            if (m->iconvctl(cd, REQ_ICV_GET_TRANSLIT_LOADED, &loaded) != 0 || !loaded)
                note("%s loaded no transliteration library: what %s lacks is not transliterated",
                     path.c_str(), icvhost::canonical_encoding(to->encoding).c_str());
            // The handle must be closed while m still keeps the module, which goes at the end of
            // this block.
            m->close(cd);
        }
    }
    if (o.verbose) {
        say("conversion: %s", plan->description.c_str());
        say("flags: 0x%04" PRIX32, o.flags);
        // With a single step the word printed above is enough; with more, the steps can be given
        // different parts of it.
        if (plan->steps.size() > 1)
            for (size_t i = 0; i < plan->steps.size(); ++i)
                say("flags of module %zu of %zu: 0x%04" PRIX32, i + 1, plan->steps.size(), plan->step_flags[i]);
    }

    // Added before the checks below, so standard input goes through the same ones as a named file.
    if (o.files.empty()) o.files.emplace_back("-");

    // Standard output that is an input would grow while it is read.  A file
    // named with -o is written beside and renamed over at the end, so it may
    // be an input too: `-o f f` converts in place.
    if (o.output.empty()) {
        struct stat sb;
        file_id out_id;
        if (fstat(STDOUT_FILENO, &sb) == 0) out_id = id_of(sb);
        // Limited to regular files: a terminal, for one, may well be both input and output.
        if (out_id.regular) {
            for (const std::string &f : o.files) {
                // stat follows symbolic links, and device and inode are equal for hard links, so
                // another name for the same file is recognised as well.
                int r = f == "-" ? fstat(STDIN_FILENO, &sb) : stat(f.c_str(), &sb);
                // A file that cannot be examined is let through here; opening it in the main loop
                // reports the reason.
                file_id in_id = r == 0 ? id_of(sb) : file_id{};
                if (in_id.regular && in_id.dev == out_id.dev && in_id.ino == out_id.ino) {
                    say("%s: input file is also the output file", display_name(f).c_str());
                    return EXIT_TROUBLE;
                }
            }
        }
    }

    icvconv::output_file output;
    const std::string out_name = o.output.empty() ? "standard output" : o.output;
    // An empty name selects standard output. errno has to be read before another library call can
    // change it.
    if (!output.open(o.output)) {
        say("cannot open output file %s: %s", o.output.c_str(), std::strerror(errno));
        return EXIT_TROUBLE;
    }
    const int out_fd = output.fd();

    // The total for percent and time left is known only if every input is a regular file.
    uint64_t total = 0;
    for (const std::string &f : o.files) {
        struct stat sb;
        int r = f == "-" ? fstat(STDIN_FILENO, &sb) : stat(f.c_str(), &sb);
        if (r != 0 || !S_ISREG(sb.st_mode)) {
            // Set back to 0 instead of keeping a partial sum, which would make the percentage
            // wrong.
            total = 0;
            break;
        }
        total += static_cast<uint64_t>(sb.st_size);
    }
    const bool show = o.progress == options::forced_progress ||
                      (o.progress == options::tty_progress && isatty(STDERR_FILENO));
    // Built even when nothing is to be shown, so the code below can call it without asking.
    icvconv::progress_meter meter(show, total);
    g_meter = &meter;

    const std::string to_name = icvhost::canonical_encoding(to->encoding);
    // The plan is moved away and must not be used after this; to_name comes from the parsed target
    // instead. One converter serves every input, so its loss counts run on from file to file.
    icvhost::stream_converter conv(std::move(*plan), o.buffer_size,
                                   [out_fd](const unsigned char *p, size_t n) { return icvhost::write_all(out_fd, p, n); });

    int status = 0;
    bool stopped = false;      // illegal or incomplete input ended the run
    uint64_t done_before = 0;  // bytes of the inputs already converted
    uint64_t reported = 0;     // characters replaced so far
    for (const std::string &f : o.files) {
        const std::string name = display_name(f);
        int fd = STDIN_FILENO;
        if (f != "-") {
            fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                say("cannot open %s: %s", f.c_str(), std::strerror(errno));
                // The other inputs are still tried, so one run shows all their errors, but status
                // 2 means the output is discarded at the end.
                status = EXIT_TROUBLE;
                continue;
            }
        }
        struct stat sb;
        // Opening a directory for reading succeeds, so it has to be turned away here before
        // anything tries to map or read it.
        if (fstat(fd, &sb) == 0 && S_ISDIR(sb.st_mode)) {
            say("cannot read %s: %s", name.c_str(), std::strerror(EISDIR));
            if (fd != STDIN_FILENO) close(fd);
            status = EXIT_TROUBLE;
            continue;
        }
        uint64_t read_now = 0;
        // Declared outside the block so that it outlives the map, which is gone before the
        // descriptor is closed.
        icvhost::stream_outcome r;
        {
            // A named file is converted where the page cache holds it.
            std::optional<icvconv::input_map> map;
            // Standard input is not mapped and goes through convert_fd.
            if (fd != STDIN_FILENO) map.emplace(fd, name);
            // What was read is done with once a read further on, less the
            // carry-over; twice a read and more is well past that.
            const uint64_t behind = 2 * static_cast<uint64_t>(o.buffer_size) + 65536;
            // Keeps read_now current for the totals and releases the mapped part that is well
            // behind. With a buffer of 65536, behind is 196608, so at n = 262144 the first 65536
            // bytes are given up.
            const auto progress = [&](uint64_t n) {
                read_now = n;
                meter.update(done_before + n);
                if (map && n > behind) map->done_below(static_cast<size_t>(n - behind));
            };
            // A map without data falls back to reading the descriptor, so mapping is not a
            // condition for converting the file.
            r = map && map->data() ? conv.convert_memory(map->data(), map->size(), progress)
                                   : conv.convert_fd(fd, progress);
        }
        if (fd != STDIN_FILENO) close(fd);
        // Uses the last count the callback reported, so an input that ended early adds just the
        // part that was read.
        done_before += read_now;

        const icvhost::loss_counts l = conv.losses();
        const char *const no_translit = (o.flags & CB_NON_ID_TRANSLITERATE) ? " and no transliteration" : "";
        // The counts cover all inputs so far, so the part already reported is subtracted: with 3
        // after the first file and 5 after the second, the second note says 2.
        if (l.non_identical > reported && question_mark)
            note("%s: %" PRIu64 " character(s) with no %s form%s written as \"?\"", name.c_str(),
                 l.non_identical - reported, to_name.c_str(), no_translit);
        else if (l.non_identical > reported && dropped_note)
            note("%s: %" PRIu64 " character(s) with no %s form%s dropped", name.c_str(), l.non_identical - reported,
                 to_name.c_str(), no_translit);
        // Updated whether or not a note was written, or the next file would be charged with this
        // one's characters.
        reported = l.non_identical;

        // Ending the run is the default; a case that lets the next input go ahead has to clear
        // this.
        bool stop = true;
        switch (r.status) {
        case icvhost::stream_status::ok:
            stop = false;
            break;
        case icvhost::stream_status::illegal:
            // Where the converter cannot pin down the position, the message says "at or after" the
            // offset, so the number reads as a lower bound.
            say("%s: illegal input at %sbyte offset %" PRIu64 ": %s", name.c_str(), r.offset_exact ? "" : "or after ",
                r.offset, r.detail.c_str());
            // max keeps a 2 from an earlier input from being lowered to 1.
            status = std::max(status, EXIT_LOSSY);
            // Status 1 also stands for a finished conversion with replacements, whose output is
            // kept, so the stop needs a flag of its own.
            stopped = true;
            break;
        case icvhost::stream_status::unconvertible:
            say("%s: cannot convert at %sbyte offset %" PRIu64 ": %s", name.c_str(), r.offset_exact ? "" : "or after ",
                r.offset, r.detail.c_str());
            status = std::max(status, EXIT_LOSSY);
            stopped = true;
            break;
        case icvhost::stream_status::incomplete:
            say("%s: incomplete character or shift sequence at end of input, byte offset %" PRIu64, name.c_str(),
                r.offset);
            status = std::max(status, EXIT_LOSSY);
            stopped = true;
            break;
        case icvhost::stream_status::read_error:
            // As for an input that cannot be opened, the others are still converted.
            say("read error on %s: %s", name.c_str(), std::strerror(r.err));
            status = EXIT_TROUBLE;
            stop = false;
            break;
        case icvhost::stream_status::write_error:
            say("write error on %s: %s", out_name.c_str(), std::strerror(r.err));
            // Leaves stop set: the inputs share one output, so going on to the next would gain
            // nothing.
            status = EXIT_TROUBLE;
            break;
        case icvhost::stream_status::internal_error:
            say("%s: internal error: %s", name.c_str(), r.detail.c_str());
            status = EXIT_TROUBLE;
            break;
        }
        if (stop) break;
    }
    meter.finish(done_before);

    // Cleared once the meter is finished, so the messages below are printed without it.
    g_meter = nullptr;

    // Losses give status 1 even where no note was shown, as with -s or when -c drops illegal
    // bytes.
    if (conv.losses().any()) status = std::max(status, EXIT_LOSSY);
    // Status 1 from replacements alone still commits the output; trouble with any input, or a
    // stop, does not.
    if (status == EXIT_TROUBLE || stopped) {
        // Said only where a named file was to be replaced; what went to standard output has
        // already been written.
        if (output.replaces_at_end()) say("%s: not written, as the conversion did not complete", out_name.c_str());
        output.discard();
    } else if (!output.commit()) {
        // The conversion itself went through but the result could not be put in place, so the
        // status still becomes 2.
        say("write error on %s: %s", out_name.c_str(), std::strerror(errno));
        status = EXIT_TROUBLE;
    }
    return status;
}
