// The UCS-4BE descriptor, from the codec class.

#include "UCS-4.h"

#include "codec_descriptor.h"

extern "C" const enc_desc ucs4be_desc = descriptor_of<ucs4_codec>();
