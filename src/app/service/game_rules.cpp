#include "app/service/game_rules.h"

namespace service {

json::Raw QuizWithoutCorrectFlags(const models::Quiz& quiz) {
    // The record's own JSON form, re-read as a tree so that only the flags go
    // and every other member keeps its key, order and text.
    auto tree = json::Parse(json::Encode(quiz));
    json::Raw out;
    if (!tree || !tree->is_object()) return out;
    if (auto* questions = tree->as_object().if_contains("questions"); questions && questions->is_array()) {
        for (auto& q : questions->as_array()) {
            if (!q.is_object()) continue;
            auto* options = q.as_object().if_contains("options");
            if (options == nullptr || !options->is_array()) continue;
            for (auto& o : options->as_array())
                if (o.is_object()) o.as_object().erase("is_correct");
        }
    }
    json::Write(out.text, *tree);
    return out;
}

}  // namespace service
