#pragma once
// Key presses made by the X server itself (the XTEST extension), for the window tests on Xvfb:
// they reach the program as a person's keys do, through the window system's focus, the
// keyboard map and modifier state, and the toolkit's shortcut handling. The X libraries are
// loaded when the tests run (libX11 and libXtst, which the X server's packages bring).
#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QTest>

#include <dlfcn.h>

#include <initializer_list>
#include <vector>

class RealKeyboard : public QAbstractNativeEventFilter
{
public:
    // X key symbols used by the tests.
    enum Key : unsigned long {
        Tab = 0xff09,
        Return = 0xff0d,
        Escape = 0xff1b,
        Home = 0xff50,
        Left = 0xff51,
        Up = 0xff52,
        Right = 0xff53,
        Down = 0xff54,
        End = 0xff57,
        // The keypad's keys with Num Lock off.
        KeypadHome = 0xff95,
        KeypadUp = 0xff97,
        KeypadDown = 0xff99,
        KeypadEnd = 0xff9c,
        Shift = 0xffe1,
        Control = 0xffe3,
        Alt = 0xffe9,
    };

    RealKeyboard()
    {
        void* x11 = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_GLOBAL);
        void* xtst = ::dlopen("libXtst.so.6", RTLD_NOW | RTLD_GLOBAL);
        if (!x11 || !xtst) {
            return;
        }
        m_open = reinterpret_cast<OpenDisplay>(::dlsym(x11, "XOpenDisplay"));
        m_close = reinterpret_cast<CloseDisplay>(::dlsym(x11, "XCloseDisplay"));
        m_keycode = reinterpret_cast<KeysymToKeycode>(::dlsym(x11, "XKeysymToKeycode"));
        m_sync = reinterpret_cast<Sync>(::dlsym(x11, "XSync"));
        m_fake = reinterpret_cast<FakeKeyEvent>(::dlsym(xtst, "XTestFakeKeyEvent"));
        if (m_open && m_close && m_keycode && m_sync && m_fake) {
            m_display = m_open(nullptr);
        }
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~RealKeyboard() override
    {
        QCoreApplication::instance()->removeNativeEventFilter(this);
        if (m_display) {
            m_close(m_display);
        }
    }
    RealKeyboard(const RealKeyboard&) = delete;
    RealKeyboard& operator=(const RealKeyboard&) = delete;

    // False when the X libraries or the display could not be had (the test then fails).
    bool Ok() const { return m_display != nullptr; }

    // Presses `keys` in order (modifiers first) and releases them in the reverse order, then
    // waits until the program has received the last release: every key before it has been
    // handled by then.
    void Type(std::initializer_list<unsigned long> keys)
    {
        QVERIFY2(Ok(), "no XTEST keyboard: libX11.so.6, libXtst.so.6 and an X display needed");
        std::vector<unsigned> codes;
        for (unsigned long key : keys) {
            const unsigned code = m_keycode(m_display, key);
            QVERIFY2(code != 0, "a key symbol that the X keyboard map lacks");
            codes.push_back(code);
        }
        const int releases = m_releases;
        for (unsigned code : codes) {
            m_fake(m_display, code, 1, 0);
        }
        for (auto code = codes.rbegin(); code != codes.rend(); ++code) {
            m_fake(m_display, *code, 0, 0);
        }
        m_sync(m_display, 0);
        m_lastCode = codes.front();
        QTRY_VERIFY2_WITH_TIMEOUT(m_releases > releases && m_lastRelease == m_lastCode,
                                  qPrintable(QStringLiteral("the release of key symbol 0x%1 did "
                                                            "not come")
                                                 .arg(*keys.begin(), 0, 16)),
                                  kReleaseWaitMs);
    }
    // One key, or a character key by its symbol (Latin letters and digits are their code).
    void Type(unsigned long key) { Type({key}); }
    void Type(char character) { Type({static_cast<unsigned long>(character)}); }

protected:
    // Each key release as the program takes it from the X server, in order after the keys before
    // it, whichever window it is for: also one that the key's own press closed (a sheet's Return)
    // or a pop-up that grabbed the keyboard, where no window event ever comes of it.
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        if (type != "xcb_generic_event_t") {
            return false;
        }
        // An X event: its type in the first byte (the top bit marks one sent by a client), the
        // key code of a key event in the second.
        const auto* event = static_cast<const unsigned char*>(message);
        constexpr unsigned char kKeyRelease = 3;
        if ((event[0] & 0x7f) == kKeyRelease) {
            m_lastRelease = event[1];
            ++m_releases;
        }
        return false;
    }

private:
    // Long enough for a machine whose cores each run several other programs.
    static constexpr int kReleaseWaitMs = 60000;

    using Display = void;
    using OpenDisplay = Display* (*)(const char*);
    using CloseDisplay = int (*)(Display*);
    using KeysymToKeycode = unsigned char (*)(Display*, unsigned long);
    using Sync = int (*)(Display*, int);
    using FakeKeyEvent = int (*)(Display*, unsigned, int, unsigned long);

    OpenDisplay m_open = nullptr;
    CloseDisplay m_close = nullptr;
    KeysymToKeycode m_keycode = nullptr;
    Sync m_sync = nullptr;
    FakeKeyEvent m_fake = nullptr;
    Display* m_display = nullptr;
    unsigned m_lastCode = 0;
    quint32 m_lastRelease = 0;
    int m_releases = 0;
};
