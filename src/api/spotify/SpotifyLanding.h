#pragma once
// What the browser shows when the authorisation redirect lands on the web server's "/api/spotify/"
// path: one line saying what became of it.

#include <string>

namespace brelvox::spotify {

enum class LandingOutcome {
  Authorised,     // the code was exchanged and the tokens stored
  Declined,       // the redirect of this program's request holds no code: access was not granted
  ForeignState,   // no request is pending, or the redirect's state is not that of the pending one
  RefusedCode,    // the service refused to exchange the code
  ServiceFailed,  // the exchange did not get an answer that says either way
  NotSelected,    // Spotify is not the current player; nothing was looked at
};

// A small HTML page in ASCII; nothing of the redirect appears in it.
std::string landingPage(LandingOutcome outcome);

}  // namespace brelvox::spotify
