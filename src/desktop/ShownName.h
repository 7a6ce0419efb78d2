#pragma once

#include <QString>
#include <string_view>

namespace ostrell {

// How the window shows a name from the server or the disk (and any text that may carry one,
// such as a server's message). A name is bytes; what is shown is for the eyes only and is
// never turned back into a name: whoever shows a name keeps its bytes beside it and sends
// those.
//
// Every character that would hide, reorder or break what the user reads becomes a visible
// escape: C0 and C1 controls and DEL, bidirectional controls and marks, zero-width and other
// format characters, and line and paragraph separators ("invoice<U+202E>fdp.exe", not
// "invoiceexe.pdf"). A byte that is not part of valid UTF-8 shows as "<0xE9>". A "<" that
// would read as the start of such an escape shows as "<U+003C>", so that two different names
// never look the same.
QString ShownName(std::string_view ABytes);

// The name as its bytes decode, with nothing escaped (a byte that is not UTF-8 becomes
// U+FFFD), for the tooltip of a name that ShownName changed; empty when ShownName shows the
// name as it is. The first line is ours, so that no name can make a tooltip rich text.
QString RawNameTip(std::string_view ABytes);

} // namespace ostrell
