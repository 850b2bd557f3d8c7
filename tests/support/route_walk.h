// A walk over every route of the API against the server binary, in a fixed
// order, as one player and one admin of their own: reads, the player's
// writes (submission, purchase, QR redemption), the staff routes (create,
// change and delete quizzes, questions and rewards, grants, operators, QR
// codes, purchases, analytics). Each step carries the status it must get.
// Walks with different `lane`s use different accounts and records, so that
// several can run on one database at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct WalkStep {
    std::string what;  // "METHOD /path"
    int want = 0;      // the status it must answer
    int status = 0;
    std::string body;
};

// Inserts the accounts of walk `lane` (a player with stars, an admin).
void SeedWalk(const std::string& databaseURL, int lane = 0);
// Runs the walk against the server on `port`.
std::vector<WalkStep> WalkRoutes(unsigned short port, int lane = 0);
// The body with what legitimately differs between two runs replaced: times,
// QR tokens, init-data hashes and dates.
std::string NormaliseBody(const std::string& body);

}  // namespace testsupport
