/*
 * Reads list files line by line and turns each entry into a "url" or "params" source line. Each
 * line is passed through parse_entry, so its key is the one the lookup computes. Entries are
 * grouped by database name in drafts_. Each draft keeps the files it came from, its items in order
 * of arrival, and an index from (with_params, level, depth, key) to an item's position. An entry
 * whose key is already present merges its parameter lists into that item instead of adding a line,
 * and source_text writes a draft back as source text.
 */
#include "tools/nvs-tool/list_import.h"

#include <algorithm>

namespace nvs_tool {

namespace {

// An entry as the list gives it, or why it cannot be stored.
struct translation_t {
    std::string refusal;
    bool params = false;
    bool fragment_dropped = false;
    std::string_view target;
    std::string_view query;
};

translation_t translate(std::string_view entry, list_kind_t kind)
{
    translation_t t;
    // A blank inside an entry would split it into extra fields of the space-separated source line
    // built from it.
    if (entry.find_first_of(blanks) != std::string_view::npos) {
        t.refusal = "holds a blank (a list entry is one word)";
        return t;
    }
    // A domain entry is stored as written. Any character that starts a path, query, fragment, user
    // part or port makes it a refusal, although target is still set.
    if (kind == list_kind_t::domains) {
        if (entry.find_first_of("/?#@:") != std::string_view::npos)
            t.refusal = "a domain entry is a host name alone";
        t.target = entry;
        return t;
    }
    // A browser never sends the fragment: the page requested is the one
    // before it, and that is what the entry is stored as.
    if (const auto hash = entry.find('#'); hash != std::string_view::npos) {
        entry = entry.substr(0, hash);
        t.fragment_dropped = true;
    }
    // Target is everything before the first '?' and query everything after it; "ex.com/a?x=1&y=2"
    // gives target "ex.com/a" and query "x=1&y=2". Without '?' the query stays empty.
    const auto question = entry.find('?');
    t.target = entry.substr(0, question);
    if (question != std::string_view::npos)
        t.query = entry.substr(question + 1);
    if (t.target.empty() || t.target.front() == '/') {
        t.refusal = "no host";
        return t;
    }
    // Every path starts with "/", so "host/" covers the whole host; written
    // with depth 0 it also matches the host's URLs with an empty path.
    if (t.target.find('/') == t.target.size() - 1)
        t.target.remove_suffix(1);
    // An empty query or one of ampersands alone counts as no parameters, so "ex.com/a?" and
    // "ex.com/a?&&" are stored as plain url entries.
    t.params = t.query.find_first_not_of('&') != std::string_view::npos;
    return t;
}

} // namespace

list_counts_t& list_counts_t::operator+=(const list_counts_t& other)
{
    lines += other.lines;
    entries += other.entries;
    stored += other.stored;
    duplicates += other.duplicates;
    as_parameters += other.as_parameters;
    without_fragment += other.without_fragment;
    refused += other.refused;
    return *this;
}

list_counts_t list_importer_t::add_file(const std::string& path, list_kind_t kind,
                                        const std::vector<std::string>& databases, std::vector<refusal_t>& refused,
                                        const progress_fn_t& progress)
{
    return add_text(path, read_file(path), kind, databases, refused, progress);
}

list_counts_t list_importer_t::add_text(const std::string& path, std::string_view text, list_kind_t kind,
                                        const std::vector<std::string>& databases, std::vector<refusal_t>& refused,
                                        const progress_fn_t& progress)
{
    // Each database records a file only once, even if it is added twice, for the header comments
    // of its source.
    for (const auto& name : databases) {
        auto& files = drafts_[name].files;
        if (std::find(files.begin(), files.end(), path) == files.end())
            files.push_back(path);
    }
    list_counts_t counts;
    unsigned line_number = 0;
    const std::uint64_t total = text.size();
    while (!text.empty()) {
        ++line_number;
        ++counts.lines;
        // Progress is reported every 16384 lines, as bytes consumed out of total bytes.
        if (progress && line_number % 16384 == 0)
            progress(total - text.size(), total);
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline is still read. A final '\n' empties text and ends the
        // loop, so no extra empty line is counted.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const std::string_view entry = trim(line);
        // Blank lines and lines starting with '#' count in lines but not in entries.
        if (entry.empty() || entry.front() == '#')
            continue;
        ++counts.entries;
        // The "FILE:LINE: " prefix begins every refusal and is also stripped from the reader's own
        // messages below.
        const std::string where = path + ":" + std::to_string(line_number) + ": ";
        const auto refuse = [&](const std::string& why) {
            ++counts.refused;
            refused.push_back({where + std::string(entry) + ": " + why});
        };
        const translation_t t = translate(entry, kind);
        if (!t.refusal.empty()) {
            refuse(t.refusal);
            continue;
        }
        item_t item;
        item.params = t.params;
        item.target = t.target;
        if (t.params)
            item.lists.emplace_back(t.query);
        try {
            // A params entry "ex.com/a" with query "x=1" becomes "params ex.com/a x=1"; a plain
            // one becomes "url ex.com/a".
            const std::string source_line =
                (t.params ? "params " : "url ") + item.target + (t.params ? " " + item.lists.front() : std::string());
            const entry_t read = parse_entry(path, line_number, source_line);
            // An entry the reader places at level 0 is refused with the same reason as a missing
            // host.
            if (std::get<url_entry_t>(read.value).level == 0) {
                refuse("no host");
                continue;
            }
            // as_parameters and without_fragment count every accepted entry, duplicates included;
            // stored and duplicates split those same entries.
            if (t.params)
                ++counts.as_parameters;
            if (t.fragment_dropped)
                ++counts.without_fragment;
            if (store(read, item, databases))
                ++counts.stored;
            else
                ++counts.duplicates;
        } catch (const source_error_t& e) {
            // The reader names the place itself; keep only its fault.
            std::string why = e.text();
            // The prefix is removed only when the reader's message begins with exactly it.
            if (why.starts_with(where))
                why.erase(0, where.size());
            refuse(why);
        }
    }
    return counts;
}

bool list_importer_t::store(const entry_t& entry, const item_t& item, const std::vector<std::string>& databases)
{
    const auto& u = std::get<url_entry_t>(entry.value);
    const key_t key{u.with_params, u.level, u.depth, u.key};
    bool fresh = false;
    for (const auto& name : databases) {
        auto& draft = drafts_[name];
        // emplace inserts only when the key is missing. The stored position is the index the
        // pushed item is about to take.
        const auto [it, inserted] = draft.index.emplace(key, draft.items.size());
        if (inserted) {
            draft.items.push_back(item);
            fresh = true;
            continue;
        }
        // Alternative conditions on one host/path go on one line.
        auto& lists = draft.items[it->second].lists;
        // For an existing key, only parameter lists not already present are appended. A url item
        // has no lists, so repeating it is never fresh for that database.
        for (const auto& list : item.lists)
            if (std::find(lists.begin(), lists.end(), list) == lists.end()) {
                lists.push_back(list);
                fresh = true;
            }
    }
    // An entry new to any one database counts as stored, even if it repeats in the others.
    return fresh;
}

std::vector<std::string> list_importer_t::databases() const
{
    std::vector<std::string> names;
    // std::map iterates in key order, so the names come out sorted.
    for (const auto& [name, draft] : drafts_)
        names.push_back(name);
    return names;
}

std::string list_importer_t::source_text(const std::string& name, const std::optional<std::string>& date) const
{
    std::string out = "# Made by nvs-tool import from:\n";
    const auto it = drafts_.find(name);
    if (it != drafts_.end())
        for (const auto& file : it->second.files)
            out += "#   " + file + "\n";
    out += "name " + name + "\n";
    if (date)
        out += "date " + *date + "\n";
    // An unknown name still yields the header, name and date lines, but no entries.
    if (it == drafts_.end())
        return out;
    for (const auto& item : it->second.items) {
        out += item.params ? "params " : "url ";
        out += item.target;
        for (const auto& list : item.lists)
            out += " " + list;
        out += "\n";
    }
    return out;
}

} // namespace nvs_tool
