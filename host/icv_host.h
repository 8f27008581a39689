// icv_host: what a program needs to use conversion modules the way an iconv
// framework does: find a module by encoding names, load it, and drive a
// stream through it, or through two modules chained by UCS-4BE, with
// fixed-size buffers.  Every conversion and every policy is a module's; the
// host only chooses, drives, counts and explains.
#ifndef ICVHZ_HOST_ICV_HOST_H
#define ICVHZ_HOST_ICV_HOST_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "icvhz/iconv_module.h"

namespace icvhost {

// ---- finding modules ----------------------------------------------------

// A name that may become part of a module file name: not empty, no "/",
// no "..", no "%" (which separates the two names), printable ASCII.
bool valid_encoding_name(std::string_view name);

// Splits a colon-separated directory list; empty parts are dropped.
std::vector<std::string> split_dir_list(std::string_view list);

// Where a program looks without being told: the installed module directory
// relative to the running program and the configured one, or the build
// tree's directory for a program that runs from the build tree.
std::vector<std::string> default_module_dirs();

struct module_info {
    std::string from;
    std::string to;
    std::string path;
};

// Every "FROM%TO.so" in the directories; a pair found in an earlier directory
// hides the same pair (the same encodings by any name) in a later one.  Sorted.
std::vector<module_info> list_modules(const std::vector<std::string> &dirs);

// The first module for the pair, by any of the encodings' names; in one
// directory a file named as asked wins.  Invalid names find nothing.
std::optional<module_info> find_module(const std::vector<std::string> &dirs, std::string_view from,
                                       std::string_view to);

// ---- the names people type ----------------------------------------------

inline constexpr std::string_view UCS4BE_NAME = "UCS-4BE";
inline constexpr std::string_view UTF8_NAME = "UTF-8";  // the one the diagnostics know

// An encoding the host knows by more than one name.  Names never depend on
// case; a name not in this table stands only for itself.
struct known_encoding {
    std::string_view name;                    // the name it is listed by
    std::array<std::string_view, 5> aliases;  // unused places are empty
};
std::span<const known_encoding> known_encodings();

// "hz-gb-2312" -> "HZ-GB2312"; a name not in the table comes back as given.
std::string canonical_encoding(std::string_view name);
// The same encoding: through the table, else the same name without case.
bool same_encoding(std::string_view a, std::string_view b);
bool is_utf8_name(std::string_view name);

// A name as iconv(1) reads it: "ENCODING", or "ENCODING//WORD..." with the
// words TRANSLIT and IGNORE (any case) separated by "/" or ",".
struct typed_name {
    std::string encoding;
    bool translit = false;
    bool ignore = false;
};
// nullopt and a reason for a suffix word that is neither.
std::optional<typed_name> parse_typed_name(std::string_view typed, std::string &error);

// ---- a loaded module ----------------------------------------------------

class module {
public:
    // nullptr and a one-line reason when the file cannot be loaded or lacks
    // one of the six entry points.
    static std::unique_ptr<module> load(const std::string &path, std::string &error);
    ~module();
    module(const module &) = delete;
    module &operator=(const module &) = delete;

    const std::string &path() const { return path_; }

    generic_iconv_state *(*open)(void) = nullptr;
    generic_iconv_state *(*open_attr)(int, void *) = nullptr;
    void (*close)(generic_iconv_state *) = nullptr;
    size_t (*iconv)(generic_iconv_state *, char **, size_t *, char **, size_t *) = nullptr;
    size_t (*iconvstr)(char *, size_t *, char *, size_t *, int) = nullptr;
    int (*iconvctl)(generic_iconv_state *, int, void *) = nullptr;

private:
    module() = default;
    void *lib_ = nullptr;
    std::string path_;
};

// ---- conversion steps ---------------------------------------------------

enum class step_result {
    done,        // all input used
    full,        // the output lacks room for the next character
    illegal,     // input stops at an illegal sequence no policy takes
    incomplete,  // the input ends inside a character; the tail is left
    unconvertible,  // input stops at a character the target lacks (ICV_NON_ID_STOP)
};

// Lossy events, for the caller's exit status and warning.
struct loss_counts {
    // Characters the target lacks, replaced or dropped; a transliterated
    // character is not counted when transliteration is on, as it got an answer.
    uint64_t non_identical = 0;
    uint64_t illegal_handled = 0;  // illegal sequences dropped or replaced (at least this many)
    bool any() const { return non_identical != 0 || illegal_handled != 0; }
};

// One stage of a conversion chain, with iconv-like semantics: it advances
// `in` and `out` past what it used and wrote.
class step {
public:
    virtual ~step() = default;
    virtual step_result convert(const unsigned char *&in, size_t &in_left, unsigned char *&out,
                                size_t &out_left) = 0;
    // Returns the step to its initial state, writing what that takes.
    virtual step_result flush(unsigned char *&out, size_t &out_left) = 0;
    // How many bytes from `in` produce the first `out_bytes` bytes of output,
    // for a step that holds no state between characters; nullopt otherwise.
    // `out` is what the step wrote from `in`.
    virtual std::optional<size_t> input_for_output(const unsigned char *in, size_t in_len,
                                                   const unsigned char *out, size_t out_bytes) const = 0;
    // After `illegal`: what is wrong with the sequence at `at`; after
    // `unconvertible`: which character the target lacks.
    virtual std::string describe_illegal(const unsigned char *at, size_t left) const = 0;
    virtual std::string describe_unconvertible(const unsigned char *at, size_t left) const = 0;
    virtual std::string name() const = 0;
    const loss_counts &losses() const { return losses_; }

protected:
    loss_counts losses_;
};

// Drives a module handle with the flag word `flags`.  The handle starts with
// the illegal-input policy bits cleared, so that the first illegal sequence
// is seen and counted; from then on the whole word is in force.  Characters
// the target lacks are counted as characters, whatever their width.  With
// transliteration on (and first), the handle runs with ICV_NON_ID_STOP
// instead of the other answers for such a character, so that a character
// without a transliteration is seen: it alone is then converted with the
// whole word ("?", dropped or a hex string) and counted.  Under
// ICV_NON_ID_STOP a character the target lacks is `unconvertible`.
std::unique_ptr<step> make_module_step(std::shared_ptr<module> m, uint32_t flags,
                                       std::string &error);

// A step through the C library's iconv(3): ENCODING to UTF-8 when
// `decoding`, else UTF-8 to ENCODING, with the policies of `flags` applied
// as a module applies them.  nullptr and a reason when iconv(3) cannot.
std::unique_ptr<step> make_libc_step(std::string_view encoding, bool decoding, uint32_t flags,
                                     std::string &error);
// Whether iconv(3) converts ENCODING to UTF-8 (`from`) or UTF-8 to it.
bool libc_knows(std::string_view encoding, bool from);

// Why the HZ bytes at `at` were refused, with [begin, at) the text before
// them in the same stream piece.
std::string describe_hz_illegal(const unsigned char *begin, const unsigned char *at, size_t left);

// Why the bytes at `at` are not UTF-8, told from the bytes a strict reader
// needs to refuse them; nullopt when those bytes are well formed (the value
// is what was refused) or not all here.
std::optional<std::string> describe_utf8_illegal(const unsigned char *at, size_t left);

// ---- planning a conversion ----------------------------------------------

struct plan {
    std::vector<std::unique_ptr<step>> steps;  // in order, 1 or 2
    std::vector<uint32_t> step_flags;          // the flag word each step's module got
    std::vector<module_info> modules;          // each step's module
    std::string description;                   // e.g. "UTF-8 -> HZ-GB2312 (module ...)"
};

// Builds the chain for FROM -> TO: the module FROM%TO; else, for two
// different encodings neither of which is UCS-4BE, FROM%UCS-4BE then
// UCS-4BE%TO.  nullopt and a reason when there is none.
//
// In a chain each module gets the bits that concern what it sees.  The
// first reads the input, so it alone gets the illegal-input policy (0x0002,
// 0x0100, 0x0200): hex strings spell the input's bytes, and what the second
// reads was written by a module, never illegal.  The second writes the
// output, so it alone gets hex restoration (0x0400, 0x2400), as a restored
// byte belongs in the final output and would break the UCS-4BE between the
// two.  Every other bit, the non-identical policy included, goes to both:
// either module's target may lack a character (UCS-4BE lacks none here),
// and a character the second one's target lacks is spelt by its UCS-4BE
// bytes.
std::optional<plan> make_plan(const std::vector<std::string> &dirs, std::string_view from,
                              std::string_view to, uint32_t flags, std::string &error);

// A conversion make_plan can build, by the names the encodings are listed by.
struct conversion {
    std::string from, to;
    std::string how;  // the module, or the two modules, it goes through
};
// Every conversion the directories allow, each pair once, sorted.
std::vector<conversion> list_conversions(const std::vector<std::string> &dirs);

// ---- driving a stream ---------------------------------------------------

enum class stream_status { ok, illegal, incomplete, unconvertible, read_error, write_error, internal_error };

struct stream_outcome {
    stream_status status = stream_status::ok;
    uint64_t offset = 0;  // byte offset in the input of the failing sequence
    bool offset_exact = true;
    int err = 0;          // errno of a read or write error
    std::string detail;
};

// Where converted bytes go: returns false with errno set on failure.
using write_fn = std::function<bool(const unsigned char *, size_t)>;

// All n bytes to fd, through interrupted and partial writes; false with
// errno set on failure.
bool write_all(int fd, const unsigned char *p, size_t n);
// Told the number of input bytes read so far, after each read.
using progress_fn = std::function<void(uint64_t)>;

class stream_converter {
public:
    // `read_size` bytes per read; the buffers between and after the steps
    // get at least a floor that holds the longest output of one character.
    stream_converter(plan p, size_t read_size, write_fn sink);

    // Converts one input from fd to its end and returns every step to its
    // initial state (so an open GB2312 run is closed).  After a failure the
    // output holds everything converted before the failing sequence.
    stream_outcome convert_fd(int fd, const progress_fn &progress = {});
    // The same over input already in memory (a mapped file), taken in the
    // pieces reads of read_size would give, with no copy.
    stream_outcome convert_memory(const unsigned char *data, size_t size, const progress_fn &progress = {});

    loss_counts losses() const;
    const plan &chain() const { return plan_; }

    static constexpr size_t DEFAULT_READ_SIZE = 128 * 1024;
    static constexpr size_t OUTPUT_FLOOR = 1024;

private:
    struct buffer {
        std::unique_ptr<unsigned char[]> data;
        size_t cap = 0;
        size_t used = 0;
    };
    struct run_result {
        step_result r = step_result::done;
        size_t failed_step = 0;
        const unsigned char *stop = nullptr;  // where a later step stopped, in this step's output
        bool exact = true;                    // the stop could be traced back exactly
        bool internal = false;
        std::string detail;
    };

    stream_outcome convert_input(int fd, const unsigned char *data, size_t size, const progress_fn &progress);
    run_result run(size_t i, const unsigned char *&in, size_t &in_left);
    run_result drain(size_t i);
    run_result finish();
    bool write_out();

    plan plan_;
    size_t read_size_;
    write_fn sink_;
    buffer in_;
    std::vector<buffer> bufs_;  // bufs_[i] receives step i's output
    bool write_failed_ = false;
    int write_errno_ = 0;
};

}  // namespace icvhost

#endif
