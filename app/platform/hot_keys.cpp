/*
 * Turns key bindings from the settings into X11 key grabs and runs an app action when a grabbed
 * combination is pressed. HotKeyManager compares each new list with the last one, drops the old
 * registrations and hands the complete bindings to a HotKeyService. The X11 service translates the
 * HID usage to a keysym and then to a keycode, grabs it on the root window and remembers the
 * handler in grabs_. Key presses come back through a socket notifier, so the Qt event loop has to
 * run for a handler to fire. Without a usable display, a service that refuses each registration
 * with its reason takes its place.
 */
#include "app/platform/hot_keys.h"

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <QEvent>
#include <QKeyEvent>
#include <QSocketNotifier>
#include <QUuid>
#include <cstdlib>

#include "app/common/utils.h"

namespace norvane {

namespace {

// Lock states that must not stop a binding from firing: Num Lock always,
// Caps Lock unless the binding asks for it.
constexpr std::uint16_t kNumLock = XCB_MOD_MASK_2;
// The state bits compared with a binding. Num Lock is left out and so ignored: a press with Ctrl,
// Alt and Num Lock has state 0x1c, and 0x1c & 0x4f leaves 0x0c, the mask of Ctrl+Alt.
constexpr std::uint16_t kRelevant =
    XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4 | XCB_MOD_MASK_LOCK;

// ORs one X modifier bit per entry, so order and duplicates make no difference: control and alt
// give 0x04 | 0x08 = 0x0c. A single Fn entry fails the whole binding.
Outcome<std::uint16_t> modifierMask(const std::vector<KeyboardModifier>& modifiers) {
  std::uint16_t mask = 0;
  for (const auto modifier : modifiers) {
    switch (modifier) {
      case KeyboardModifier::alt:
        mask |= XCB_MOD_MASK_1;
        break;
      case KeyboardModifier::capsLock:
        mask |= XCB_MOD_MASK_LOCK;
        break;
      case KeyboardModifier::control:
        mask |= XCB_MOD_MASK_CONTROL;
        break;
      case KeyboardModifier::meta:
        mask |= XCB_MOD_MASK_4;
        break;
      case KeyboardModifier::shift:
        mask |= XCB_MOD_MASK_SHIFT;
        break;
      case KeyboardModifier::fn:
        // The Fn key never reaches the X server.
        return fail("the Fn modifier cannot be used for a global hot key on X11");
    }
  }
  return mask;
}

}  // namespace

// Maps by position within runs that are contiguous in both tables, then by single cases. For
// 0x0007000e the page is stripped to 0x0e, and 0x61 + (0x0e - 0x04) = 0x6b, the letter k. A usage
// of another page keeps its upper half, matches nothing and gives nullopt.
std::optional<std::uint32_t> X11HotKeyService::keysymForUsage(std::int64_t usage) {
  // Stored usages may carry the keyboard page (0x0007) in their upper half.
  if ((usage >> 16) == 0x7) usage &= 0xffff;
  if (usage >= 0x04 && usage <= 0x1d) return 0x61 + static_cast<std::uint32_t>(usage - 0x04);    // a to z
  // HID places 0 after 9, while its keysym comes before that of 1, so 0 needs a case of its own
  // below.
  if (usage >= 0x1e && usage <= 0x26) return 0x31 + static_cast<std::uint32_t>(usage - 0x1e);    // 1 to 9
  if (usage >= 0x3a && usage <= 0x45) return 0xffbe + static_cast<std::uint32_t>(usage - 0x3a);  // F1 to F12
  // The keysyms run on from F12 (0xffbe + 12 = 0xffca), but the HID usages jump from 0x45 to 0x68,
  // hence a second range.
  if (usage >= 0x68 && usage <= 0x73) return 0xffca + static_cast<std::uint32_t>(usage - 0x68);  // F13 to F24
  switch (usage) {
    case 0x27:
      return 0x30;  // 0
    case 0x28:
      return 0xff0d;  // Return
    case 0x29:
      return 0xff1b;  // Escape
    case 0x2a:
      return 0xff08;  // BackSpace
    case 0x2b:
      return 0xff09;  // Tab
    case 0x2c:
      return 0x20;  // space
    case 0x2d:
      return 0x2d;  // minus
    case 0x2e:
      return 0x3d;  // equal
    case 0x2f:
      return 0x5b;  // bracketleft
    case 0x30:
      return 0x5d;  // bracketright
    case 0x31:
      return 0x5c;  // backslash
    case 0x33:
      return 0x3b;  // semicolon
    case 0x34:
      return 0x27;  // apostrophe
    case 0x35:
      return 0x60;  // grave
    case 0x36:
      return 0x2c;  // comma
    case 0x37:
      return 0x2e;  // period
    case 0x38:
      return 0x2f;  // slash
    case 0x49:
      return 0xff63;  // Insert
    case 0x4a:
      return 0xff50;  // Home
    case 0x4b:
      return 0xff55;  // Prior
    case 0x4c:
      return 0xffff;  // Delete
    case 0x4d:
      return 0xff57;  // End
    case 0x4e:
      return 0xff56;  // Next
    case 0x4f:
      return 0xff53;  // Right
    case 0x50:
      return 0xff51;  // Left
    case 0x51:
      return 0xff54;  // Down
    case 0x52:
      return 0xff52;  // Up
    default:
      return std::nullopt;
  }
}

std::unique_ptr<X11HotKeyService> X11HotKeyService::open(const QString& display, QString* error) {
  const auto name = display.toLocal8Bit();
  // A null name makes xcb use $DISPLAY. xcb_connect() does not return null on failure but a
  // connection in an error state, which still has to be released with xcb_disconnect().
  auto* connection = xcb_connect(name.isEmpty() ? nullptr : name.constData(), nullptr);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    if (error) *error = QStringLiteral("cannot open the X11 display \"%1\"").arg(display);
    return nullptr;
  }
  // The constructor is private, so std::make_unique could not call it. The new object takes over
  // the connection.
  return std::unique_ptr<X11HotKeyService>(new X11HotKeyService(connection));
}

X11HotKeyService::X11HotKeyService(xcb_connection_t* connection) : connection_(connection) {
  symbols_ = xcb_key_symbols_alloc(connection_);
  root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
  notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(connection_), QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { readEvents(); });
}

// The notifier goes first because it watches the connection's descriptor, which xcb_disconnect()
// closes. As a plain member it would be destroyed only after this body. The X server releases a
// client's grabs when its connection ends.
X11HotKeyService::~X11HotKeyService() {
  notifier_.reset();
  xcb_key_symbols_free(symbols_);
  xcb_disconnect(connection_);
}

// Ungrabs the four lock-key variants of each binding. For a binding that itself asks for Caps Lock
// some of them coincide, which is harmless, as ungrabbing a combination that is not grabbed has no
// effect.
QCoro::Task<> X11HotKeyService::unregisterAll() {
  for (const auto& grab : grabs_) {
    const std::uint16_t extras[] = {0, kNumLock, XCB_MOD_MASK_LOCK, kNumLock | XCB_MOD_MASK_LOCK};
    for (const auto extra : extras) {
      xcb_ungrab_key(connection_, grab.keycode, root_, grab.modifiers | extra);
    }
  }
  // xcb only buffers these requests, and nothing here waits for a reply, so without the flush the
  // old grabs could stay active.
  xcb_flush(connection_);
  grabs_.clear();
  co_return;
}

// All or nothing: a binding enters grabs_ only after each of its variants has been grabbed. Bad
// modifiers, an unmapped usage or a key missing from the keyboard fail before any grab is sent.
QCoro::Task<Outcome<void>> X11HotKeyService::registerHotKey(HotKey hotKey, std::function<void()> keyDown) {
  const auto mask = modifierMask(hotKey.modifiers);
  if (!mask) co_return fail(mask.error());
  const std::uint16_t modifiers = *mask;
  auto keysym = keysymForUsage(hotKey.key);
  if (!keysym) co_return fail("no X11 key for HID usage " + std::to_string(hotKey.key));
  // The list is allocated by xcb, ends with XCB_NO_SYMBOL and must be freed by the caller. The
  // first keycode is the one used; free() accepts the null case too.
  auto* keycodes = xcb_key_symbols_get_keycode(symbols_, *keysym);
  if (!keycodes || keycodes[0] == XCB_NO_SYMBOL) {
    std::free(keycodes);
    co_return fail("the keyboard has no key for HID usage " + std::to_string(hotKey.key));
  }
  const auto keycode = keycodes[0];
  std::free(keycodes);
  // The same binding with every combination of the lock keys it ignores.
  std::vector<std::uint16_t> variants{modifiers, static_cast<std::uint16_t>(modifiers | kNumLock)};
  if (!(modifiers & XCB_MOD_MASK_LOCK)) {
    variants.push_back(modifiers | XCB_MOD_MASK_LOCK);
    variants.push_back(modifiers | XCB_MOD_MASK_LOCK | kNumLock);
  }
  for (const auto variant : variants) {
    auto cookie =
        xcb_grab_key_checked(connection_, 1, root_, variant, keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    // Waits for the server's verdict on this grab. One refusal undoes the whole set, including
    // variants not yet tried, so that no part of the combination stays grabbed.
    if (auto* failure = xcb_request_check(connection_, cookie)) {
      std::free(failure);
      for (const auto undo : variants) xcb_ungrab_key(connection_, keycode, root_, undo);
      xcb_flush(connection_);
      co_return fail("the key combination is already taken by another program");
    }
  }
  grabs_.push_back(Grab{keycode, modifiers, std::move(keyDown)});
  co_return Outcome<void>();
}

void X11HotKeyService::readEvents() {
  // Drains the queue, since one activation of the notifier can stand for several events.
  while (auto* event = xcb_poll_for_event(connection_)) {
    // The top bit marks an event sent with SendEvent; the lower seven hold the type.
    if ((event->response_type & 0x7f) == XCB_KEY_PRESS) {
      const auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
      for (const auto& grab : grabs_) {
        std::uint16_t state = press->state & kRelevant;
        // Caps Lock counts only for a binding that asks for it, which mirrors the variants grabbed
        // in registerHotKey.
        if (!(grab.modifiers & XCB_MOD_MASK_LOCK)) state &= ~XCB_MOD_MASK_LOCK;
        if (press->detail == grab.keycode && state == grab.modifiers) {
          auto keyDown = grab.keyDown;  // the handler may re-register
          if (keyDown) keyDown();
          // The handler may have changed grabs_ through unregisterAll, which invalidates this
          // loop's iterator and `grab`, so the loop must end here.
          break;
        }
      }
    }
    std::free(event);
  }
}

QCoro::Task<Outcome<void>> UnavailableHotKeyService::registerHotKey(HotKey, std::function<void()>) {
  co_return fail(AppError(reason_));
}

std::unique_ptr<HotKeyService> makeHotKeyService() {
  const auto display = qEnvironmentVariable("DISPLAY");
  if (!display.isEmpty()) {
    QString error;
    if (auto x11 = X11HotKeyService::open(display, &error)) return x11;
    return std::make_unique<UnavailableHotKeyService>(
        QStringLiteral("Global hot keys are unavailable: %1, and the desktop's global shortcuts portal is not used")
            .arg(error));
  }
  return std::make_unique<UnavailableHotKeyService>(
      QStringLiteral("Global hot keys are unavailable: they need an X11 display (DISPLAY is not set); on Wayland "
                     "bind the actions in the desktop's own keyboard settings"));
}

HotKeyManager::HotKeyManager(HotKeyService& service, HotKeyHost& host, QObject* parent)
    : QObject(parent), service_(service), host_(host) {}

QCoro::Task<Outcome<void>> HotKeyManager::onHotKeyActions(std::vector<HotKeyAction> actions) {
  if (last_ && *last_ == actions) co_return Outcome<void>();
  // Stored before the first suspension, so an equal list that arrives while this one is being
  // applied returns at once.
  last_ = actions;
  co_await service_.unregisterAll();
  std::vector<QCoro::Task<Outcome<void>>> registrations;
  for (const auto& binding : actions) {
    // Incomplete bindings are skipped silently. A key without modifiers would otherwise be taken
    // from every other program.
    if (!binding.key || binding.modifiers.empty()) continue;
    HotKey hotKey;
    hotKey.identifier = QUuid::createUuid().toString(QUuid::WithoutBraces);
    hotKey.key = *binding.key;
    hotKey.modifiers.assign(binding.modifiers.begin(), binding.modifiers.end());
    const auto action = binding.action;
    auto& host = host_;
    // QCoro tasks start when called, so the registrations begin here in list order and are only
    // awaited below. The handler captures the host itself and not the manager, so the host must
    // outlive the registration.
    registrations.push_back(service_.registerHotKey(hotKey, [&host, action] { handleHotKeyAction(host, action); }));
  }
  // Every registration runs to its end; the first refusal fails the update.
  Outcome<void> outcome;
  for (auto& registration : registrations) {
    auto registered = co_await registration;
    // After the first failure `outcome` is false, so later failures no longer replace it.
    if (!registered && outcome) outcome = std::move(registered);
  }
  co_return outcome;
}

// The switch has no default, which lets the compiler warn when a new HotAction lacks a case.
void HotKeyManager::handleHotKeyAction(HotKeyHost& host, HotAction action) {
  switch (action) {
    case HotAction::start:
      host.updateStart();
      break;
    case HotAction::view:
      host.updateVisible();
      break;
    case HotAction::mode:
      host.updateMode();
      break;
    case HotAction::proxy:
      host.updateSystemProxy();
      break;
    case HotAction::tun:
      host.updateTun();
      break;
  }
}

void HotKeyManager::installShortcuts(QObject* target) { target->installEventFilter(this); }

// Compares the whole combination, so the key with extra or missing modifiers passes through.
// Returning true keeps the handled press from reaching the watched object.
bool HotKeyManager::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (QKeySequence(key->keyCombination()) == Utils::controlSingleActivator()) {
      host_.handleBackOrExit();
      return true;
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace norvane
