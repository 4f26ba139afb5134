#include "ginutils/cors.h"

namespace tarnwick::ginutils {
namespace {

constexpr CorsHeader kHeaders[] = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Headers",
     "Content-Type,AccessToken,X-CSRF-Token, Authorization, Token,access_token"},
    {"Access-Control-Allow-Methods", "POST, GET, PUT,OPTIONS,DELETE"},
    {"Access-Control-Expose-Headers",
     "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Content-Type"},
    {"Access-Control-Allow-Credentials", "true"},
};

}  // namespace

std::span<const CorsHeader> CorsHeaders() { return kHeaders; }

}  // namespace tarnwick::ginutils
