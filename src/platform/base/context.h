// The request context handed from handlers to services and repositories.
// It is an immutable chain of named values; deriving a context with a new
// value never changes the parent. It carries no deadline.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>

namespace base {

class Context {
public:
    Context() = default;

    // A child context that answers `key` with `value` and everything else as this one.
    Context WithValue(std::string key, std::any value) const {
        Context c;
        c.node_ = std::make_shared<const Node>(Node{std::move(key), std::move(value), node_});
        return c;
    }

    // The innermost value stored under `key`, or nullptr.
    const std::any* Value(std::string_view key) const {
        for (const Node* n = node_.get(); n != nullptr; n = n->parent.get())
            if (n->key == key) return &n->value;
        return nullptr;
    }

    // The value under `key` when it holds a T, else nullptr.
    template <class T>
    const T* ValueAs(std::string_view key) const {
        const std::any* v = Value(key);
        return v ? std::any_cast<T>(v) : nullptr;
    }

private:
    struct Node {
        std::string key;
        std::any value;
        std::shared_ptr<const Node> parent;
    };
    std::shared_ptr<const Node> node_;
};

}  // namespace base
