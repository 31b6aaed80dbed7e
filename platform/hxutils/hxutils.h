// The utility library in one include: errors, text, UTF, Base64, CRC-32,
// time, files and folders, run-time libraries and registry access.
#pragma once

#include "platform/hxutils/fx_file.h"
#include "platform/hxutils/fx_registry.h"
#include "platform/hxutils/fx_string.h"
#include "platform/hxutils/fx_utf.h"
#include "platform/hxutils/hx_base64.h"
#include "platform/hxutils/hx_crc32.h"
#include "platform/hxutils/hx_error.h"
#include "platform/hxutils/hx_library.h"
#include "platform/hxutils/hx_string.h"
#include "platform/hxutils/hx_time.h"
