#pragma once

// The payloads of a run of events that are all strings (a stream's frames read at once), held end to end in
// one text: a run travels to the main thread as two allocations, whatever its length, instead of several
// per event.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

class StringPayloads {
  public:
    void push_back(std::string_view payload) {
        m_text.append(payload);
        m_ends.push_back(m_text.size());
    }
    // Room for this many payloads and bytes of them, so that a run the size of the last one grows no more.
    void reserve(std::size_t payloads, std::size_t bytes) {
        m_ends.reserve(payloads);
        m_text.reserve(bytes);
    }
    void clear() {
        m_text.clear();
        m_ends.clear();
    }

    std::size_t size() const { return m_ends.size(); }
    bool empty() const { return m_ends.empty(); }
    // The bytes of all the payloads together.
    std::size_t bytes() const { return m_text.size(); }
    std::string_view operator[](std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : m_ends[i - 1];
        return std::string_view(m_text).substr(begin, m_ends[i] - begin);
    }

  private:
    std::string m_text;
    std::vector<std::size_t> m_ends; // where each payload ends in m_text
};

} // namespace shell
