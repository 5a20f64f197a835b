#pragma once
// Values of the mail programs' registry keys as the adapters read and
// write them: texts, numbers, and the two-byte text the Outlook profiles
// keep in binary values.

#include <cstdint>
#include <string>

class TRegistry;

// What a value reads as: a text value gives its text, a number value its
// number, a binary value the text of its bytes at even offsets that are
// not zero (two-byte characters below 256); a value that is missing, empty
// or of another type is empty.
struct TRegVariant {
    enum TKind { vkEmpty, vkText, vkNumber };
    TKind Kind = vkEmpty;
    std::string Text;
    int32_t Number = 0;

    // The text; a number in decimal; empty for an empty value.
    std::string AsText() const;
    // The number; a text that is a whole decimal number converts. False for
    // an empty value and any other text.
    bool AsNumber(int& value) const;
};

// The value name of the registry's open key.
TRegVariant ReadRegValue(TRegistry& registry, const std::string& name);

enum class TRegWriteKind {
    rwText,   // a text value
    rwNumber, // a 32-bit number value (the text is its decimal form)
    rwKeep,   // a text value stays a text value; anything else, or a value
              // that does not exist, becomes binary two-byte text of the
              // value's present size (twice the text's length for a new
              // one), padded with zero bytes
};

// Raises ERegistryException when the registry cannot be written, and
// EConvertError for a number kind whose text is not a number.
void WriteRegValue(TRegistry& registry, const std::string& name, const std::string& value,
                   TRegWriteKind kind);

// Whether the text fits as binary two-byte text into the value name, with
// at least one zero unit after it: always for a text value; for a binary
// value of too small a size, or a value that does not exist, not.
bool RegValueHoldsText(TRegistry& registry, const std::string& name, const std::string& text);
