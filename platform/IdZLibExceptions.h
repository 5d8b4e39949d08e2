// zlib failures as the socket library reports them: compression and
// decompression each have their own class, with a common base for callers
// that handle both alike.
#pragma once

#include "platform/SysUtils.h"

namespace kzt {

KZT_DECLARE_EXCEPTION(EZlibError, Exception);
KZT_DECLARE_EXCEPTION(ECompressionError, EZlibError);
KZT_DECLARE_EXCEPTION(EDecompressionError, EZlibError);

}  // namespace kzt
