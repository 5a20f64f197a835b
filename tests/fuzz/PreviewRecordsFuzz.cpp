// Feeds arbitrary bytes to the ".pvw" reader. Whatever it accepts must come
// back unchanged through the writer and a second read.
#include "client/incoming/uPopData3Records.h"
#include "client/responses/uStringListFix.h"
#include "platform/Exceptions.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    TDynamicMessageArray records;
    try {
        records = ParsePreviewText(text);
    } catch (const ECorvessa&) {
        return 0;
    }
    std::vector<std::string> lines;
    TDynamicMessageArray written;
    for (const rMessage& record : records) {
        std::string line = FormatPreviewLine(record);
        if (line.empty())
            continue;
        lines.push_back(line);
        written.push_back(record);
    }
    if (ParsePreviewText(JoinTextLines(lines)) != written)
        std::abort();
    return 0;
}
