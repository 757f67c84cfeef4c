// The two generations of a step's checkpoint files.
#ifndef QVAPI_CKPT_FILES_H
#define QVAPI_CKPT_FILES_H

#include "qvapi/base/string.h"

// The tag (0 or 1) of the newer complete checkpoint of base, -1 when there is none. A
// generation is complete when its file is a regular, non-empty file; the newer is the one
// modified last. Standard steps keep base.0 and base.1, zobr steps base/ckpt_0 and
// base/ckpt_1.
int getCkptFileTag(const string& base);
int getFenwarpCkptTag(const string& base);

#endif
