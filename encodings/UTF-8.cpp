// The UTF-8 descriptor, from the codec class.

#include "UTF-8.h"

#include "codec_descriptor.h"

extern "C" const enc_desc utf8_desc = descriptor_of<utf8_codec>();
