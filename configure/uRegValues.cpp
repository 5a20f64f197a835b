/*
 * Converts mail-program registry values to and from text or numbers on top of TRegistry, which
 * keeps texts as little-endian two-byte units ending in a zero unit. Binary values are read and
 * written as two-byte text of characters below 256, through the Latin-1 helpers.
 */
#include "configure/uRegValues.h"

#include "configure/uRegistry.h"
#include "platform/AsciiText.h"

namespace {

bool IsTextType(uint32_t type) {
    return type == REG_SZ || type == REG_EXPAND_SZ;
}

// One byte per character below 256, "?" for the others.
std::string TextToLatin1(const std::string& text) {
    const std::string units = Utf8ToRegText(text);
    std::string out;
    // The units end in a zero unit, and i + 3 < size stops before it: "Aé" gives 41 00 E9 00 00
    // 00, so i takes 0 and 2 and yields A and 0xE9. A unit whose high byte is not zero, such as
    // either half of a surrogate pair, becomes "?".
    for (size_t i = 0; i + 3 < units.size(); i += 2)
        out += units[i + 1] == 0 ? units[i] : '?';
    return out;
}

std::string Latin1ToText(const std::string& latin1) {
    std::string units;
    for (char c : latin1)
        units += std::string{c, '\0'};
    return RegTextToUtf8(units);
}

} // namespace

std::string TRegVariant::AsText() const {
    switch (Kind) {
    case vkText:
        return Text;
    case vkNumber:
        return std::to_string(Number);
    default:
        return {};
    }
}

bool TRegVariant::AsNumber(int& value) const {
    if (Kind == vkNumber) {
        value = Number;
        return true;
    }
    // Blanks around the text are trimmed before parsing.
    return Kind == vkText && ParseDecimalInt(TrimText(Text), value);
}

TRegVariant ReadRegValue(TRegistry& registry, const std::string& name) {
    TRegVariant v;
    auto data = registry.ReadValue(name);
    // A missing value and a value of zero length both read as empty.
    if (!data || data->Data.empty())
        return v;
    if (IsTextType(data->Type)) {
        v.Kind = TRegVariant::vkText;
        v.Text = RegTextToUtf8(data->Data);
    } else if (data->Type == REG_DWORD && data->Data.size() == 4) {
        v.Kind = TRegVariant::vkNumber;
        v.Number = registry.ReadInteger(name);
    } else if (data->Type == REG_BINARY) {
        std::string latin1;
        // Only even offsets are read, so high bytes are ignored, and zero bytes, the padding
        // included, drop out wherever they are.
        for (size_t i = 0; i < data->Data.size(); i += 2)
            if (data->Data[i] != 0)
                latin1 += data->Data[i];
        v.Kind = TRegVariant::vkText;
        v.Text = Latin1ToText(latin1);
    }
    return v;
}

void WriteRegValue(TRegistry& registry, const std::string& name, const std::string& value,
                   TRegWriteKind kind) {
    switch (kind) {
    case TRegWriteKind::rwText:
        registry.WriteString(name, value);
        return;
    case TRegWriteKind::rwNumber:
        registry.WriteInteger(name, StrToInt(value));
        return;
    case TRegWriteKind::rwKeep:
        break;
    }
    // rwKeep: the present value's type and size decide the form.
    auto present = registry.ReadValue(name);
    if (present && IsTextType(present->Type)) {
        registry.WriteValue(name, {present->Type, Utf8ToRegText(value)});
        return;
    }
    const std::string latin1 = TextToLatin1(value);
    // An existing binary value of 64 bytes stays 64 bytes: "pop.x" fills offsets 0, 2, 4, 6 and 8
    // and the rest is zero. A text longer than half the buffer is cut at its end.
    std::string buffer(present ? present->Data.size() : 2 * latin1.size(), '\0');
    for (size_t i = 0; i < latin1.size() && 2 * i < buffer.size(); ++i)
        buffer[2 * i] = latin1[i];
    registry.WriteBinaryData(name, buffer);
}

bool RegValueHoldsText(TRegistry& registry, const std::string& name, const std::string& text) {
    auto present = registry.ReadValue(name);
    if (!present)
        return false;
    // A binary value must hold the text and one zero unit: "abc" needs at least 8 bytes.
    return IsTextType(present->Type) || present->Data.size() >= 2 * (TextToLatin1(text).size() + 1);
}
