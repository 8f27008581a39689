// The HZ-GB2312 codec's user data: the live shift and parse state and the
// snapshot the engine rolls back to.
#ifndef ICVHZ_HZGB2312_UDATA_H
#define ICVHZ_HZGB2312_UDATA_H

enum hz_gstate : unsigned char { G0 = 0, G1 = 1, G2 = 2, G3 = 3 };
enum hz_shift : unsigned char { SHIFT_ASCII = 1, SHIFT_GB2312 = 2 };

struct hz_states {
    unsigned char _gstate;
    unsigned char _recover_gstate;
    unsigned char _shift_state;
};

// The escapes read since the last character, kept for a hex string: the
// last eight, behind the shift sequence of the mode in front of them once
// earlier ones were dropped.
struct hz_escapes {
    unsigned char b[18];
    unsigned char len;
};

struct ust {
    hz_states curr_states;
    hz_states saved_states;
    hz_escapes escapes;
    hz_escapes saved_escapes;
};

#endif
