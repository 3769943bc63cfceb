// The path list of a run, its draws and its files' bodies.
#include "bench/loadgen/paths.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char *const size_class_names[SIZE_CLASSES] = {"under_1k", "under_10k", "under_100k", "from_100k"};

int size_class_of(uint64_t size)
{
    int c = 0;
    for (uint64_t edge = 1024; c < SIZE_CLASSES - 1 && size >= edge; edge *= 10)
        c++;
    return c;
}

namespace {

// The next token of a line and what is left after it.
std::string_view token(std::string_view *line)
{
    size_t from = line->find_first_not_of(" \t");
    if (from == std::string_view::npos) {
        *line = {};
        return {};
    }
    size_t to = line->find_first_of(" \t", from);
    if (to == std::string_view::npos)
        to = line->size();
    std::string_view t = line->substr(from, to - from);
    line->remove_prefix(to);
    return t;
}

bool fail(size_t line_no, const std::string &what, std::string *why)
{
    *why = "line " + std::to_string(line_no) + ": " + what;
    return false;
}

// splitmix64: a good stream from any seed, one step a draw.
uint64_t next_random(uint64_t *state)
{
    uint64_t z = (*state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

}  // namespace

bool parse_paths(std::string_view text, path_list *out, std::string *why)
{
    out->entries.clear();
    out->cumulative.clear();
    size_t line_no = 0;
    double total = 0;
    while (!text.empty()) {
        size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        line_no++;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        std::string_view rest = line;
        std::string_view path = token(&rest);
        if (path.empty() || path[0] == '#')
            continue;
        if (path[0] != '/')
            return fail(line_no, "a path starts with '/': " + std::string(path), why);
        std::string size_text(token(&rest));
        std::string weight_text(token(&rest));
        if (!token(&rest).empty())
            return fail(line_no, "more than a path, a size and a weight", why);
        char *end = nullptr;
        errno = 0;
        unsigned long long size = strtoull(size_text.c_str(), &end, 10);
        if (size_text.empty() || size_text[0] == '-' || *end != '\0' || errno != 0)
            return fail(line_no, "no size in bytes after the path", why);
        double weight = 1;
        if (!weight_text.empty()) {
            weight = strtod(weight_text.c_str(), &end);
            if (*end != '\0' || !std::isfinite(weight) || weight <= 0)
                return fail(line_no, "the weight must be a positive number: " + weight_text, why);
        }
        total += weight;
        out->entries.push_back(path_entry{std::string(path), size, weight});
        out->cumulative.push_back(total);
    }
    if (out->entries.empty()) {
        *why = "no path in the list";
        return false;
    }
    return true;
}

bool load_paths(const char *file, path_list *out, std::string *why)
{
    FILE *f = fopen(file, "rb");
    if (f == nullptr) {
        *why = std::string("cannot read ") + file + ": " + strerror(errno);
        return false;
    }
    std::string text;
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0)
        text.append(chunk, n);
    bool ok = ferror(f) == 0;
    fclose(f);
    if (!ok) {
        *why = std::string("cannot read ") + file;
        return false;
    }
    if (!parse_paths(text, out, why)) {
        *why = std::string(file) + ", " + *why;
        return false;
    }
    return true;
}

void path_draw_init(path_draw *d, uint64_t seed, unsigned thread)
{
    // Each thread's stream starts from the seed and its index, mixed, so
    // that neighbouring seeds or threads do not give overlapping streams.
    uint64_t mix = seed ^ (0xd1b54a32d192ed03u * (thread + 1u));
    d->state = next_random(&mix);
}

size_t path_draw_next(path_draw *d, const path_list *list)
{
    // 53 random bits: a uniform double in [0, 1).
    double u = static_cast<double>(next_random(&d->state) >> 11) * 0x1.0p-53;
    double at = u * list->cumulative.back();
    size_t i = static_cast<size_t>(std::upper_bound(list->cumulative.begin(), list->cumulative.end(), at) -
                                   list->cumulative.begin());
    return std::min(i, list->entries.size() - 1);
}

std::string path_body(std::string_view path, uint64_t size)
{
    std::string body;
    body.reserve(size);
    for (uint64_t i = 0; i < size; i++)
        body.push_back(path_body_byte(path, i));
    return body;
}
