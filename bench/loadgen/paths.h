// Many paths in one run: the list a run requests (one path a line with the
// size of its answer's body and, optionally, its weight), how each thread
// draws from it, and the body every file of such a list holds, so that an
// answer can be checked against its own path without the file at hand.
//
// Nothing here does I/O but load_paths, which reads the list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct path_entry {
    std::string path;  // as the request names it, "/d0001/c2_5.html"
    uint64_t size;     // bytes of the body its answer must have
    double weight;     // its share of the draws, against the others' weights
};

struct path_list {
    std::vector<path_entry> entries;
    std::vector<double> cumulative;  // running sum of the weights, for the draws
};

// Reads the list from text: "PATH SIZE [WEIGHT]" a line, blank lines and
// lines starting with '#' skipped. A path is one token starting with '/';
// the weight is positive (1 when left out). False, with the line and the
// reason in *why, for anything else, or for a list without a path.
bool parse_paths(std::string_view text, path_list *out, std::string *why);
// The same from a file.
bool load_paths(const char *file, path_list *out, std::string *why);

// Answers are counted by the size of their body in four classes, each ten
// times the one before: under 1 KiB, under 10 KiB, under 100 KiB, and the
// rest.
inline constexpr int SIZE_CLASSES = 4;
extern const char *const size_class_names[SIZE_CLASSES];
int size_class_of(uint64_t size);

// One thread's draws: a random stream of its own, fixed by the run's seed
// and the thread's index, so that a run with the same seed and threads
// requests the same paths in the same order on each thread.
struct path_draw {
    uint64_t state;
};

void path_draw_init(path_draw *d, uint64_t seed, unsigned thread);
// The index of the next path, drawn by weight.
size_t path_draw_next(path_draw *d, const path_list *list);

// The body of the file at path: path followed by '\n', again and again, cut
// at its size. Every byte of it names the file it came from.
inline char path_body_byte(std::string_view path, uint64_t offset)
{
    uint64_t at = offset % (path.size() + 1);
    return at < path.size() ? path[at] : '\n';
}
// The body whole, for a test or a file set's maker.
std::string path_body(std::string_view path, uint64_t size);
