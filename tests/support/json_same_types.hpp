#pragma once

// Whether two JSON values hold the same values with the same types all the way down: the library's ==
// takes 1, 1u and 1.0 for one value, which hides a reader that gives a number another type.

#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace zelk::test {

inline bool same_types(const nlohmann::json& a, const nlohmann::json& b) {
    std::vector<std::pair<const nlohmann::json*, const nlohmann::json*>> pending{{&a, &b}};
    while (!pending.empty()) {
        auto [x, y] = pending.back();
        pending.pop_back();
        if (x->type() != y->type() || x->size() != y->size()) {
            return false;
        }
        if (x->is_array()) {
            for (std::size_t i = 0; i < x->size(); ++i) {
                pending.emplace_back(&(*x)[i], &(*y)[i]);
            }
        } else if (x->is_object()) {
            for (auto it = x->begin(); it != x->end(); ++it) {
                auto other = y->find(it.key());
                if (other == y->end()) {
                    return false;
                }
                pending.emplace_back(&it.value(), &*other);
            }
        }
    }
    return true;
}

} // namespace zelk::test
