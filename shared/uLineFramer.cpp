/*
 * Hands over a framer's unfinished rest and strips line ends from framed lines.
 */
#include "shared/uLineFramer.h"

std::string TLineFramer::TakeRest() {
    std::string rest = std::move(Rest_);
    Rest_.clear();
    return rest;
}

std::string_view LineBody(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    return line;
}
