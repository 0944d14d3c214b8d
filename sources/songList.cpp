/*
 * Keeps a playlist's paths in one shared block of text with an index of end offsets, so entry i
 * spans from the previous entry's end to its own. add copies the block first when another list
 * still shares it, so copies never see a change. path and view slice the block. filesNotIn and
 * withoutCommands build fresh lists from those slices and shrink them once they are filled.
 */
#include "sources/songList.h"

#include <algorithm>
#include <numeric>

void songList::add(const std::string &path)
{
    if (!m_text) {
        m_text = std::make_shared<text>();
    } else if (m_text.use_count() > 1) {
        // Copies are handed to other threads: they keep the text they hold.
        m_text = std::make_shared<text>(*m_text);
    }
    m_text->bytes += path;
    m_text->ends.push_back(m_text->bytes.size());
}

void songList::shrinkToFit()
{
    if (m_text && m_text.use_count() == 1) {
        m_text->bytes.shrink_to_fit();
        m_text->ends.shrink_to_fit();
    }
}

uniString::utf8 songList::path(std::size_t i) const
{
    // The first entry starts at 0. With ends {4, 9}, entry 1 spans bytes 4 to 9, five bytes.
    const std::size_t begin = i == 0 ? 0 : m_text->ends[i - 1];
    return uniString::utf8(m_text->bytes.data() + begin, m_text->ends[i] - begin);
}

std::string_view songList::view(std::size_t i) const
{
    const std::size_t begin = i == 0 ? 0 : m_text->ends[i - 1];
    return std::string_view(m_text->bytes.data() + begin, m_text->ends[i] - begin);
}

songList songList::filesNotIn(const songList &other) const
{
    songList fresh;
    // Sharing the same block means both lists hold the same entries, so nothing is new.
    if (empty() || m_text == other.m_text) {
        return fresh;
    }
    // Orders indices by path and breaks ties by index, so equal paths sort with their earliest
    // entry first.
    const auto byPath = [](const songList &list) {
        return [&list](uint32_t a, uint32_t b) {
            const int order = list.view(a).compare(list.view(b));
            return order < 0 || (order == 0 && a < b);
        };
    };
    std::vector<uint32_t> known(other.size());
    std::iota(known.begin(), known.end(), 0u);
    std::sort(known.begin(), known.end(), byPath(other));
    // This list's entries by path too: of a song listed twice only the
    // first is taken.
    std::vector<uint32_t> mine(size());
    std::iota(mine.begin(), mine.end(), 0u);
    std::sort(mine.begin(), mine.end(), byPath(*this));
    std::vector<uint32_t> taken;
    for (std::size_t i = 0; i < mine.size(); ++i) {
        const std::string_view entry = view(mine[i]);
        // Once sorted, duplicates sit side by side, and only the first, with the lowest index,
        // goes on. Entries starting with "#!" are commands and are skipped.
        if ((i > 0 && view(mine[i - 1]) == entry) || entry.compare(0, 2, "#!") == 0) {
            continue;
        }
        // Binary search in other's sorted index: the entry is new when the found path is not equal
        // to it.
        const auto at = std::lower_bound(known.begin(), known.end(), entry,
                                         [&other](uint32_t a, std::string_view b) { return other.view(a) < b; });
        if (at == known.end() || other.view(*at) != entry) {
            taken.push_back(mine[i]);
        }
    }
    // Sorting the indices puts the taken entries back in file order before the list is built.
    std::sort(taken.begin(), taken.end());
    for (const uint32_t i : taken) {
        fresh.add(std::string(view(i)));
    }
    fresh.shrinkToFit();
    return fresh;
}

bool songList::isCommand(std::size_t i) const
{
    return view(i).compare(0, 2, "#!") == 0;
}

songList songList::withoutCommands(std::size_t &commands) const
{
    commands = 0;
    for (std::size_t i = 0; i < size(); ++i) {
        commands += isCommand(i) ? 1 : 0;
    }
    if (commands == 0) {
        // With no commands the copy shares this list's text and costs only a reference count.
        return *this;
    }
    songList kept;
    for (std::size_t i = 0; i < size(); ++i) {
        if (!isCommand(i)) {
            kept.add(std::string(view(i)));
        }
    }
    kept.shrinkToFit();
    return kept;
}
