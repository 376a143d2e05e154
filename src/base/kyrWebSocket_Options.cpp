/*
 * Copies log file settings; a source without UnMaskFrames leaves the target's flag unchanged.
 */
#include "base/kyrWebSocket_Options.h"

namespace kyr {

void TkyrWSLogFile::Assign(const TkyrSocketLogFile& aSource) {
  TkyrTCPLogFile::Assign(aSource);
  if (const auto* source = dynamic_cast<const TkyrWSLogFile*>(&aSource)) UnMaskFrames = source->UnMaskFrames;
}

}  // namespace kyr
