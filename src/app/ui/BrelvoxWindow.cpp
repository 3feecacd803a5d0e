// The window's layout and menus.
#include <QAction>
#include <QActionGroup>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include "app/Brelvox.h"
#include "app/ui/Icons.h"
#include "platform/images/Images.h"
#include "platform/Log.h"

namespace brelvox {

namespace {

// The size is in pixels, so the text does not grow with the screen's DPI. The style hint lets Qt
// pick another fixed-width font where no family called "Monospace" is installed.
QFont monospacedBold(int pixelSize) {
  QFont font("Monospace");
  font.setBold(true);
  font.setPixelSize(pixelSize);
  font.setStyleHint(QFont::Monospace);
  return font;
}

// The palette's Window colour is painted only because autoFillBackground is on. The panel starts
// without a parent and gets its owner when it is put into a layout or made the central widget.
QWidget* blackPanel() {
  auto* panel = new QWidget;
  panel->setAutoFillBackground(true);
  QPalette p = panel->palette();
  p.setColor(QPalette::Window, Qt::black);
  p.setColor(QPalette::WindowText, Qt::white);
  panel->setPalette(p);
  return panel;
}

// The colour is a style sheet expression that replaces %1, such as "rgb(0,255,0)".
QLabel* sliderLabel(const QString& text, const char* colour) {
  auto* label = new QLabel(text);
  label->setAlignment(Qt::AlignCenter);
  label->setStyleSheet(QString("QLabel { background-color: black; color: %1; }").arg(colour));
  return label;
}

// The range of 0 to 100 bounds what the valueChanged handlers in buildLayout can receive. In a
// vertical slider the add-page is the part below the handle, so the white column grows with the
// value. The negative margins let the handle stick out of the groove: 6 px of groove plus 7 px on
// either side make it 20 px wide.
QSlider* makeVolumeSlider() {
  auto* slider = new QSlider(Qt::Vertical);
  slider->setRange(0, 100);
  slider->setValue(0);
  slider->setMinimumWidth(32);
  slider->setStyleSheet(
      "QSlider { background-color: black; color: white; }"
      "QSlider::groove:vertical { background: #3a3a3a; width: 6px; border-radius: 3px; }"
      "QSlider::sub-page:vertical { background: #3a3a3a; border-radius: 3px; }"
      "QSlider::add-page:vertical { background: white; border-radius: 3px; }"
      "QSlider::handle:vertical { background: white; height: 14px; margin: 0 -7px; border-radius: 7px; }");
  return slider;
}

}  // namespace

// The command is kept twice: captured by the handler that sends it, and stored as the action's
// data, by which findAction and getRemoteBrelvoxEntry find the item again.
QAction* Brelvox::addItem(QMenu* menu, const QString& label, const std::string& command, bool checkable,
                          bool checked) {
  auto* action = menu->addAction(label);
  action->setData(QString::fromStdString(command));
  action->setCheckable(checkable);
  if (checkable) action->setChecked(checked);
  // QAction emits triggered when the user picks the item, not on setChecked. Ticking an item from
  // code, here or in showSelectedPlayer, therefore sends no command back.
  connect(action, &QAction::triggered, this, [this, command](bool state) { actionPerformed(command, state); });
  return action;
}

// Ticks are taken from the settings, with the given default where nothing is stored yet. Building
// the menus only shows these states and runs none of the commands behind them. It has to run
// before remote entries are created, since those go into playerMenu_ and playerButtonGroup_.
void Brelvox::buildMenus() {
  auto* bar = new QMenuBar(this);

  QMenu* fileMenu = new QMenu("&File", bar);
  openWebMenuItem_ = addItem(fileMenu, "&Open HTTP Interface", "openweb");
  // This item and the Vantrel one below stay grey until showCommandEnabled turns them on.
  openWebMenuItem_->setEnabled(false);
  openVantrelMenuItem_ = addItem(fileMenu, "Open Vantrel Interface", "openvantrel");
  openVantrelMenuItem_->setEnabled(false);
  addItem(fileMenu, "Search Library", "searchlibrary");
  addItem(fileMenu, "E&xit", "exit");

  QMenu* optionsMenu = new QMenu("&Options", bar);
  addItem(optionsMenu, "Assert Control over Player", "assert", true, settings_.getBool("assertControl", false));
  addItem(optionsMenu, "Keep this window on top", "alwaystop", true, settings_.getBool("alwaysOnTop", true));
  addItem(optionsMenu, "Perform Fade on Play/Pause", "fadeout", true, settings_.getBool("fadeOut", false));
  addItem(optionsMenu, "Disable Next/Previous unless Paused", "lockskip", true, settings_.getBool("lockSkip", false));

  QMenu* controllersMenu = new QMenu("&Controllers", bar);
  const bool ombrix = settings_.getBool("ombrixProtocol", false);
  ombrixProtocolMenuItem_ = addItem(controllersMenu, "Enable Ombrix Protocol", "ombrix", true, ombrix);
  webServerMenuItem_ =
      addItem(controllersMenu, "Enable HTTP/WS Server", "webserver", true, settings_.getBool("webServer", true));
  zephlinkMenuItem_ =
      addItem(controllersMenu, "Enable Vantrel Interface", "zephlink", true, settings_.getBool("zephlink", false));
  addItem(controllersMenu, "Remote Transport Control", "rtransport", true,
          settings_.getBool("remoteTransportControl", true));
  addItem(controllersMenu, "Remote Volume Control", "rvolume", true, settings_.getBool("remoteVolumeControl", true));
  gamepadMenu_ = controllersMenu->addMenu("Gamepads");

  bar->addMenu(fileMenu);
  bar->addMenu(optionsMenu);
  bar->addMenu(controllersMenu);

  playerMenu_ = new QMenu("Select Player", bar);
  playerButtonGroup_ = new QActionGroup(this);
  // Exclusive, so ticking one player clears the previous tick; showSelectedPlayer relies on this
  // and never unticks anything itself.
  playerButtonGroup_->setExclusive(true);
  auto radio = [this](const QString& label, const char* icon, const std::string& command) {
    // No player is ticked at the start; the tick comes with showSelectedPlayer or the user's
    // choice.
    QAction* item = addItem(playerMenu_, label, command, true, false);
    item->setIcon(getIcon(icon));
    playerButtonGroup_->addAction(item);
    return item;
  };
  itunesPlayerMenuItem_ = radio("iTunes", "/itunes.png", "player-itunes");
  spotifyPlayerMenuItem_ = radio("Spotify", "/spotify.png", "player-spotify");
  audaciousPlayerMenuItem_ = radio("Audacious", "/audacious.png", "player-audacious");
  mpdPlayerMenuItem_ = radio("MPD", "/mpd.png", "player-mpd");
  remoteBrelvoxPlayerMenuItem_ = radio("Remote Brelvox", "/icon48.png", "player-remote");
  playerMenu_->addSeparator();
  // Left out of the button group, as it is a plain command and not a choice of player. Remote
  // entries found later are appended to the menu, so they appear below this item.
  addItem(playerMenu_, "Configure Player", "configure-player")->setIcon(getIcon("/gear48.png"));

  QMenu* helpMenu = new QMenu("&Help", bar);
  addItem(helpMenu, "&About", "about");
  bar->addMenu(playerMenu_);
  bar->addMenu(helpMenu);
  setMenuBar(bar);
}

// Stacks three rows in the main panel: the buttons, a middle row with artwork, track text and
// sliders, and the progress bar. The order of the steps matters where a helper touches a field:
// resetAlbumArt needs albumArtwork_, and setFadeControlsVisible needs the pre-fade label and
// slider.
void Brelvox::buildLayout() {
  QIcon windowIcon = getIcon("/icon48.png");
  // A missing icon is logged and the window keeps its default one.
  if (windowIcon.isNull())
    log::failure("window icon", "cannot read /icon48.png");
  else
    setWindowIcon(windowIcon);
  setStyleSheet(
      "QMainWindow { background-color: black; color: white; }"
      "QPushButton { background-color: transparent; border: 1px solid #3a3a3a; padding: 4px; }"
      "QPushButton:checked { background-color: rgb(40,80,160); }"
      "QPushButton:pressed { background-color: #333333; }");

  QWidget* mainPanel = blackPanel();
  auto* mainLayout = new QVBoxLayout(mainPanel);
  mainLayout->setContentsMargins(0, 0, 0, 0);
  mainLayout->setSpacing(0);

  QWidget* buttonPanel = blackPanel();
  auto* buttons = new QGridLayout(buttonPanel);
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(0);
  // Makes one button of the single grid row. A button never takes keyboard focus, so the space bar
  // cannot press it by accident after a click.
  auto button = [this, buttons](const char* icon, const std::string& command, int column, bool toggle) {
    auto* b = new QPushButton;
    b->setIcon(getIcon(icon));
    b->setIconSize(QSize(32, 32));
    b->setCheckable(toggle);
    b->setFocusPolicy(Qt::NoFocus);
    b->setMinimumHeight(40);
    // The signal clicked, unlike toggled, stays silent when showPass sets the repeat and shuffle
    // buttons with setChecked, so a state that is only displayed is not sent to the hub as a
    // command.
    connect(b, &QPushButton::clicked, this, [this, command](bool state) { actionPerformed(command, state); });
    buttons->addWidget(b, 0, column);
    return b;
  };
  previousButton_ = button("/prev.png", "previous", 0, false);
  playButton_ = button("/play.png", "play", 1, false);
  repeatButton_ = button("/repeat.png", "repeat", 2, true);
  shuffleButton_ = button("/shuffle.png", "shuffle", 3, true);
  pauseButton_ = button("/pause.png", "pause", 4, false);
  nextButton_ = button("/next.png", "next", 5, false);
  mainLayout->addWidget(buttonPanel);

  auto* middle = new QHBoxLayout;
  middle->setSpacing(0);

  albumArtwork_ = new QLabel;
  // Room for a 256 px image plus the 10 px of padding on both sides: 276 px each way.
  albumArtwork_->setMinimumSize(256 + 20, 256 + 20);
  albumArtwork_->setAlignment(Qt::AlignCenter);
  albumArtwork_->setStyleSheet("QLabel { background-color: black; padding: 10px; }");
  resetAlbumArt();
  middle->addWidget(albumArtwork_);

  QWidget* centrePanel = blackPanel();
  auto* centre = new QVBoxLayout(centrePanel);
  centre->setContentsMargins(0, 0, 0, 0);
  trackLabel_ = new TrackInfoView;
  trackLabel_->setFont(monospacedBold(48));
  trackLabel_->setStyleSheet("color: white;");
  // The stretch of 1 gives spare height to the track text, while the status line keeps its natural
  // height.
  centre->addWidget(trackLabel_, 1);
  statusLabel_ = new QLabel;
  statusLabel_->setFont(monospacedBold(18));
  statusLabel_->setStyleSheet("QLabel { background-color: black; color: yellow; }");
  centre->addWidget(statusLabel_);
  middle->addWidget(centrePanel, 1);

  QWidget* rightPanel = blackPanel();
  auto* right = new QVBoxLayout(rightPanel);
  right->setContentsMargins(0, 0, 0, 0);
  auto* labelRow = new QGridLayout;
  // Kept in a field, unlike the "M" label, because it is hidden and shown together with its
  // slider.
  preFadeLabel_ = sliderLabel("PF", "rgb(0,255,0)");
  labelRow->addWidget(preFadeLabel_, 0, 0);
  labelRow->addWidget(sliderLabel("M", "rgb(255,0,0)"), 0, 1);
  right->addLayout(labelRow);
  auto* sliders = new QGridLayout;
  preFadeVolumeSlider_ = makeVolumeSlider();
  volumeSlider_ = makeVolumeSlider();
  sliders->addWidget(preFadeVolumeSlider_, 0, 0);
  sliders->addWidget(volumeSlider_, 0, 1);
  right->addLayout(sliders, 1);
  middle->addWidget(rightPanel);
  // Only the user's moves arrive here; what the hub shows is set with the signals blocked.
  connect(preFadeVolumeSlider_, &QSlider::valueChanged, this, [this](int v) { hub_->setFadeLevel(v); });
  connect(volumeSlider_, &QSlider::valueChanged, this, [this](int v) { hub_->stateChanged(v); });
  // Comes after the layouts have made both widgets children of rightPanel; setVisible(true) on a
  // widget without a parent would open it as a window of its own.
  setFadeControlsVisible(settings_.getBool("fadeOut", false));

  mainLayout->addLayout(middle, 1);

  songProgress_ = new QProgressBar;
  songProgress_->setTextVisible(true);
  songProgress_->setMinimumHeight(48);
  songProgress_->setRange(0, 1);
  songProgress_->setStyleSheet(
      "QProgressBar { background-color: black; color: white; border: none; margin: 10px; text-align: center; }"
      "QProgressBar::chunk { background-color: rgb(0,0,255); }");
  mainLayout->addWidget(songProgress_);

  setCentralWidget(mainPanel);
}

// Marks one of the two buttons: green on play while playing, yellow on pause otherwise. The other
// loses its own colour and follows the window's button rules again.
void Brelvox::onPlaybackChange(bool playing) {
  static const QString green = "QPushButton { background-color: rgb(0,255,0); }";
  static const QString yellow = "QPushButton { background-color: rgb(255,255,0); }";
  static const QString plain;
  playButton_->setStyleSheet(playing ? green : plain);
  pauseButton_->setStyleSheet(playing ? plain : yellow);
}

// Serves as the first picture in buildLayout and as the fallback in showArtwork when there is no
// artwork. If the stored image cannot be had either, the label is cleared.
void Brelvox::resetAlbumArt() {
  Artwork art = getCachedImage("/disk2.png", "256x256");
  albumArtwork_->setPixmap(art ? QPixmap::fromImage(*art) : QPixmap());
}

// Qt hides a window when its flags change, so visibility is read first and restored afterwards. A
// window that was not yet visible stays hidden.
void Brelvox::keepOnTop(bool on) {
  const bool visible = isVisible();
  setWindowFlag(Qt::WindowStaysOnTopHint, on);
  if (visible) show();
}

// Hides the controls only; the slider keeps its value and showFadeLevel still updates it.
void Brelvox::setFadeControlsVisible(bool on) {
  preFadeLabel_->setVisible(on);
  preFadeVolumeSlider_->setVisible(on);
}

// Searches the children recursively, as the actions belong to menus nested below the window. The
// text must equal the stored command exactly; without a match the result is null.
QAction* Brelvox::findAction(const std::string& command) const {
  const QString wanted = QString::fromStdString(command);
  for (QAction* action : findChildren<QAction*>())
    if (action->data().toString() == wanted) return action;
  return nullptr;
}

}  // namespace brelvox
