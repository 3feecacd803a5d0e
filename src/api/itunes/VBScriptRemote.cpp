/*
 * Turns one iTunes command into one cscript process: run builds the script, saves it, waits for
 * cscript's output and parses that into a record, throwing at whichever step fails. The exceptions
 * end in executeiTunesScript and getPlayerState, which log them, so run itself must not be called
 * where a throw is unwelcome.
 */
#include "api/itunes/VBScriptRemote.h"

#include <QDir>
#include <QTemporaryFile>

#include "api/itunes/VBScriptAnswer.h"
#include "platform/Log.h"

namespace brelvox {

namespace {

// Filled in by position, so the order must follow the members of Commands. The last text stops
// after the equals sign and needs the volume appended.
const ITunesScriptRemote::Commands kVBScript = {
    "iTunesApp.NextTrack()",
    "iTunesApp.BackTrack()",
    "iTunesApp.Play()",
    "iTunesApp.Pause()",
    "iTunesApp.CurrentPlaylist.SongRepeat = 2",
    "iTunesApp.CurrentPlaylist.SongRepeat = 0",
    "iTunesApp.CurrentPlaylist.Shuffle = True",
    "iTunesApp.CurrentPlaylist.Shuffle = False",
    "iTunesApp.SoundVolume = ",
};

void printFailure(const std::exception& e) { log::failure("VBScriptRemote", e); }

}  // namespace

VBScriptRemote::VBScriptRemote(Settings&, ProcessLauncherPtr launcher, Clock clock)
    : ITunesScriptRemote(std::move(launcher), std::move(clock), kVBScript) {}

Json VBScriptRemote::run(const std::string& command) {
  // Qt names no folder when the temporary folder is missing; the file would then land in the working folder.
  const QString folder = QDir::tempPath();
  if (folder.isEmpty() || !QDir(folder).exists())
    throw ProcessRunError("cannot create a script file: no temporary folder");
  // A new file readable by its owner alone, removed when this run ends however it ends.
  QTemporaryFile script(QDir(folder).filePath(QStringLiteral("xqzj%1XXXXXX.vbs").arg(state_.now())));
  if (!script.open()) throw ProcessRunError("cannot create a script file: " + script.errorString().toStdString());
  // The encoded text may have more bytes than the command has characters, so the write below is
  // checked against the encoded size.
  const QByteArray text = QString::fromStdString(vbscript::buildScript(command)).toLocal8Bit();
  // flush belongs to the check: write may only fill a buffer, and a full disk shows up when that
  // buffer is written out.
  if (script.write(text) != text.size() || !script.flush())
    throw ProcessRunError("cannot write the script file: " + script.errorString().toStdString());
  script.close();
  auto answer = launch({"cscript", QDir::toNativeSeparators(script.fileName()).toStdString()});
  script.remove();
  if (!answer) throw ProcessRunError("cscript could not be started");
  return vbscript::parseAnswer(*answer, state_.now(), kNoConnection);
}

void VBScriptRemote::executeiTunesScript(const std::string& command) {
  try {
    state_.set(run(command));
  } catch (const std::exception& e) {
    printFailure(e);
  }
}

PlayerState VBScriptRemote::getPlayerState() {
  try {
    return ProcessPlayerRemote::getPlayerState();
  } catch (const std::exception& e) {
    printFailure(e);
    return state_.get();
  }
}

}  // namespace brelvox
