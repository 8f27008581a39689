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

struct ust {
    hz_states curr_states;
    hz_states saved_states;
};

#endif
