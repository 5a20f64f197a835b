#pragma once
#include <string>

// Diagnostic lines never show a password. Masks, line by line, the secret
// part of the commands that carry one: "PASS secret", "APOP user digest"
// and "AUTH mechanism initial-response". When continuation is set (the
// server's last reply asked for an AUTH continuation, "334"), every line is
// a secret and is masked whole.
std::string MaskSecrets(const std::string& text, bool continuation = false);

// Line breaks of protocol text (CR LF, LF or CR) as the display's "\n".
std::string DisplayLineBreaks(const std::string& text);
