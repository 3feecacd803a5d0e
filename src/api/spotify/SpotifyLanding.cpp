/*
 * Turns the outcome of an authorisation redirect into a complete HTML page made only of fixed
 * text. Each outcome selects a heading and one sentence, and every outcome but success shares the
 * same heading.
 */
#include "api/spotify/SpotifyLanding.h"

namespace brelvox::spotify {

namespace {

// Neither argument is escaped, so callers must pass fixed text that is already valid HTML.
std::string page(const char* heading, const char* line) {
  return std::string("<html><body><div style=\"text-align: center; width: 100%;\"><h1>") + heading + "</h1><p>" +
         line + "</p></div></body></html>";
}

const char* const kNotAuthorised = "Spotify Not Authorized";

}  // namespace

std::string landingPage(LandingOutcome outcome) {
  // There is no default branch, which lets a compiler warn when an enumerator is added without a
  // page.
  switch (outcome) {
    case LandingOutcome::Authorised:
      return page("Spotify Authorized!", "Spotify has been authorized for Brelvox!");
    case LandingOutcome::Declined:
      return page(kNotAuthorised, "Access was not granted in Spotify, so Brelvox is not authorized.");
    case LandingOutcome::ForeignState:
      return page(kNotAuthorised,
                  "This link does not answer the authorization Brelvox last asked for, so it was ignored; "
                  "start the authorization again in Brelvox.");
    case LandingOutcome::RefusedCode:
      return page(kNotAuthorised,
                  "Spotify refused the authorization code; start the authorization again in Brelvox.");
    case LandingOutcome::ServiceFailed:
      return page(kNotAuthorised, "Spotify could not be reached to finish the authorization; please try again.");
    case LandingOutcome::NotSelected:
      return page(kNotAuthorised, "Spotify is not the selected player in Brelvox, so nothing was authorized.");
  }
  // Reached only by a value outside the enumerators; it still yields a page that claims no
  // success.
  return page(kNotAuthorised, "Spotify was not authorized.");
}

}  // namespace brelvox::spotify
