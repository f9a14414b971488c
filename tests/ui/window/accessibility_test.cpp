// The window as a screen reader sees it through Qt's accessibility layer (the
// layer the AT-SPI and UI Automation bridges read): roles, names, the progress
// value, and the events that make a screen reader speak.

#include "ui/window/accessibility.h"

#include <string>
#include <vector>

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QLabel>
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include <gtest/gtest.h>

#include "ui/window/progress_bar.h"
#include "ui/window/status_view.h"
#include "ui/window/support_line.h"
#include "ui/window/svg_image.h"
#include "ui/window/themed_button.h"
#include "window_test_support.h"

namespace {

const MicDeviceState MIC_V104 = MicDeviceState::Connected{MicDeviceInfo{FirmwareVersion{0x0104}}};
const QString SUPPORT_SENTENCE = QStringLiteral("For assistance, please visit the PELK Support Center.");
const QString SUCCESS_LINE = QStringLiteral("Success: Microphone firmware updated to version v1.07");

QAccessibleInterface* accessible(QObject* object) { return QAccessible::queryAccessibleInterface(object); }

// Every object of the accessible tree under `node`, as a screen reader walks it.
void collect(QAccessibleInterface* node, std::vector<QAccessibleInterface*>& found) {
    found.push_back(node);
    for (int i = 0; i < node->childCount(); ++i) {
        if (QAccessibleInterface* child = node->child(i)) {
            collect(child, found);
        }
    }
}

// The shown objects of the window's tree with this role and name.
std::vector<QAccessibleInterface*> find_all(MainWindow& window, QAccessible::Role role, const QString& name) {
    std::vector<QAccessibleInterface*> all;
    collect(accessible(&window), all);
    std::vector<QAccessibleInterface*> matching;
    for (QAccessibleInterface* node : all) {
        if (node->role() == role && node->text(QAccessible::Name) == name && !node->state().invisible) {
            matching.push_back(node);
        }
    }
    return matching;
}

// What reached the accessibility layer, with the object's name and value at that moment.
struct SeenEvent {
    QAccessible::Event type;
    QObject* object;
    QString name;
    QVariant value;
};
std::vector<SeenEvent> seen_events;

void record_event(QAccessibleEvent* event) {
    QAccessibleInterface* node = event->accessibleInterface();
    SeenEvent seen{event->type(), event->object(), node ? node->text(QAccessible::Name) : QString(), {}};
    if (event->type() == QAccessible::ValueChanged) {
        seen.value = static_cast<QAccessibleValueChangeEvent*>(event)->value();
    }
    seen_events.push_back(seen);
}

// Records the events sent while it lives (in place of a platform bridge).
class EventRecorder {
public:
    // Qt sends events only while the platform's bridge is active, as it is
    // once a screen reader listens (Qt's own accessibility tests switch it on
    // the same way); the handler then takes them in the bridge's place.
    EventRecorder() : platform_(QGuiApplicationPrivate::platformIntegration()->accessibility()) {
        seen_events.clear();
        previous_ = QAccessible::installUpdateHandler(record_event);
        if (platform_ != nullptr) {
            was_active_ = platform_->isActive();
            platform_->setActive(true);
        }
    }
    ~EventRecorder() {
        if (platform_ != nullptr) {
            platform_->setActive(was_active_);
        }
        QAccessible::installUpdateHandler(previous_);
    }
    bool active() const { return QAccessible::isActive(); }
    // Those of this type, on this object or (nullptr) on any.
    std::vector<SeenEvent> of(QAccessible::Event type, QObject* object) const {
        std::vector<SeenEvent> matching;
        for (const SeenEvent& e : seen_events) {
            if (e.type == type && (object == nullptr || e.object == object)) {
                matching.push_back(e);
            }
        }
        return matching;
    }

private:
    QPlatformAccessibility* platform_;
    bool was_active_ = false;
    QAccessible::UpdateHandler previous_;
};

TEST(WindowAccessibility, EachWidgetHasItsRoleAndName) {
    WindowFixture fixture;
    fixture.report_versions(0x0107, MIC_V104);
    MainWindow& window = fixture.window();

    QAccessibleInterface* root = accessible(&window);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->role(), QAccessible::Window);
    EXPECT_EQ(root->text(QAccessible::Name), QStringLiteral("PELK USB Mic Firmware v1.07"));

    struct Expected {
        const char* what;
        QAccessible::Role role;
        QString name;
        QObject* widget;
    };
    const QLabel* status_label = window.status_view()->findChild<QLabel*>(QStringLiteral("status_label"));
    const std::vector<Expected> table{
        {"Update button", QAccessible::Button, QStringLiteral("Update"), window.update_button()},
        {"Exit button", QAccessible::Button, QStringLiteral("Exit"), window.exit_button()},
        {"close icon", QAccessible::Button, QStringLiteral("Close"), window.close_icon()},
        {"product name", QAccessible::StaticText, QStringLiteral("USB Mic Firmware"), window.title_label()},
        {"version", QAccessible::StaticText, QStringLiteral("v1.07"), window.version_label()},
        {"logo", QAccessible::Graphic, QStringLiteral("PELK"), window.logo()},
        {"status element", QAccessible::StatusBar, QStringLiteral("Installed version: v1.04"), window.status_view()},
        {"status line", QAccessible::StaticText, QStringLiteral("Installed version: v1.04"),
         const_cast<QLabel*>(status_label)},
    };
    for (const Expected& e : table) {
        SCOPED_TRACE(e.what);
        const std::vector<QAccessibleInterface*> found = find_all(window, e.role, e.name);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found.front()->object(), e.widget);
    }
    EXPECT_TRUE(find_all(window, QAccessible::ProgressBar, QString()).empty()) << "no bar before an update";
}

// Screen readers act on a control through the pointer ("click here"), the
// same way a user does: the controls offer no action of their own and take
// no focus, and what the layer reports is where a click lands on them.
TEST(WindowAccessibility, ControlsOfferNoActionOrFocusAndSitWhereTheyAreDrawn) {
    WindowFixture fixture;
    fixture.report_versions(0x0107, MIC_V104);
    MainWindow& window = fixture.window();
    for (QWidget* control : {static_cast<QWidget*>(window.update_button()), static_cast<QWidget*>(window.exit_button()),
                             static_cast<QWidget*>(window.close_icon())}) {
        SCOPED_TRACE(control->objectName().toStdString());
        QAccessibleInterface* node = accessible(control);
        ASSERT_NE(node, nullptr);
        if (QAccessibleActionInterface* actions = node->actionInterface()) {
            EXPECT_TRUE(actions->actionNames().isEmpty());
        }
        EXPECT_FALSE(node->state().focusable);
        EXPECT_EQ(control->focusPolicy(), Qt::NoFocus);
        EXPECT_EQ(node->rect(), QRect(control->mapToGlobal(QPoint(0, 0)), control->size()));
    }

    // A click at the centre the layer reports for Update starts the update.
    const QPoint centre = accessible(window.update_button())->rect().center();
    QWidget* under = window.childAt(window.mapFromGlobal(centre));
    ASSERT_EQ(under, window.update_button());
    fixture.left_click(under);
    EXPECT_TRUE(fixture.shows(window.progress_bar()));
    EXPECT_EQ(fixture.requests_sent(), 1);
}

// While an update runs, Exit and the close icon do nothing (Exit is greyed):
// a screen reader is told they are unavailable, and again when they work.
TEST(WindowAccessibility, ExitAndCloseAreUnavailableWhileUpdating) {
    WindowFixture fixture;
    fixture.report_versions(0x0107, MIC_V104);
    MainWindow& window = fixture.window();
    const std::vector<QWidget*> closers{window.exit_button(), window.close_icon()};
    auto unavailable = [&](QWidget* w) { return bool(accessible(w)->state().disabled); };
    EventRecorder events;
    ASSERT_TRUE(events.active()) << "this platform has no accessibility to switch on";

    for (QWidget* w : closers) {
        EXPECT_FALSE(unavailable(w)) << w->objectName().toStdString() << " before the update";
    }
    fixture.left_click(window.update_button());
    for (QWidget* w : closers) {
        EXPECT_TRUE(unavailable(w)) << w->objectName().toStdString() << " while updating";
    }
    fixture.send(message_names::FIRMWARE_UPDATE_PROGRESS, ProgressPercentage{50});
    fixture.send(message_names::FIRMWARE_UPDATE_COMPLETE, FirmwareVersion{0x0107});
    for (QWidget* w : closers) {
        SCOPED_TRACE(w->objectName().toStdString());
        EXPECT_FALSE(unavailable(w)) << "after the update";
        EXPECT_EQ(events.of(QAccessible::StateChanged, w).size(), 2u) << "told when it changed, both ways";
        EXPECT_TRUE(w->isEnabled()) << "the widget itself is untouched";
    }
}

TEST(WindowAccessibility, SupportSentenceIsOneLinkNamedByItsText) {
    WindowFixture fixture;
    fixture.report_versions(0x0107, MIC_V104);
    fixture.send(message_names::UPDATER_ERROR_RESPONSE, UpdaterError{UpdaterError::NoIspDevice{}});
    MainWindow& window = fixture.window();

    const std::vector<QAccessibleInterface*> links = find_all(window, QAccessible::Link, SUPPORT_SENTENCE);
    ASSERT_EQ(links.size(), 1u);
    QAccessibleInterface* link = links.front();
    EXPECT_EQ(link->childCount(), 0) << "its label is not read a second time";
    if (QAccessibleActionInterface* actions = link->actionInterface()) {
        EXPECT_TRUE(actions->actionNames().isEmpty());
    }
    EXPECT_TRUE(find_all(window, QAccessible::StaticText, SUPPORT_SENTENCE).empty());

    // The link sits under the status line, inside the status element.
    EXPECT_EQ(link->parent()->object(), window.status_view()->child());
    EXPECT_EQ(link->parent()->parent()->object(), window.status_view());
    auto* support = qobject_cast<SupportLine*>(link->object());
    ASSERT_NE(support, nullptr);
    QWidget* under = window.childAt(window.mapFromGlobal(link->rect().center()));
    ASSERT_EQ(under, support);
    fixture.left_click(under);
    EXPECT_EQ(fixture.support_page_openings(), 1) << "a click where the link is reported opens the support page";
}

TEST(WindowAccessibility, ProgressBarReportsItsValueAsItRises) {
    WindowFixture fixture;
    fixture.report_versions(0x0107, MIC_V104);
    MainWindow& window = fixture.window();
    EventRecorder events;
    ASSERT_TRUE(events.active()) << "this platform has no accessibility to switch on";
    fixture.left_click(window.update_button());

    const std::vector<QAccessibleInterface*> bars = find_all(window, QAccessible::ProgressBar, QString());
    ASSERT_EQ(bars.size(), 1u);
    QAccessibleValueInterface* value = bars.front()->valueInterface();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->minimumValue().toInt(), 0);
    EXPECT_EQ(value->maximumValue().toInt(), 100);
    EXPECT_EQ(value->currentValue().toInt(), 5) << "the bar starts at 5 % when Update is pressed";

    for (std::uint32_t percent : {6u, 6u, 40u, 100u}) {
        fixture.send(message_names::FIRMWARE_UPDATE_PROGRESS, ProgressPercentage{percent});
        EXPECT_EQ(value->currentValue().toInt(), static_cast<int>(percent));
        EXPECT_EQ(bars.front()->text(QAccessible::Value), QStringLiteral("%1%").arg(percent));
    }
    value->setCurrentValue(3);
    EXPECT_EQ(value->currentValue().toInt(), 100) << "read-only";

    std::vector<int> announced;
    for (const SeenEvent& e : events.of(QAccessible::ValueChanged, window.progress_bar())) {
        announced.push_back(e.value.toInt());
    }
    EXPECT_EQ(announced, (std::vector<int>{5, 6, 40, 100})) << "each new value once";
}

TEST(WindowAccessibility, AccessiblePercentIsTheDrawnFraction) {
    struct Case {
        double fraction;
        int percent;
    };
    for (const Case& c : {Case{0.0, 0}, Case{0.29, 29}, Case{0.567, 57}, Case{1.0, 100}, Case{-0.5, 0}, Case{1.7, 100},
                          Case{std::nan(""), 0}}) {
        EXPECT_EQ(accessible_percent(c.fraction), c.percent) << c.fraction;
    }
}

// The outcome is announced where the user is: the status element, which stays
// the same object, takes the new line as its name; nothing takes focus.
TEST(WindowAccessibility, StatusElementAnnouncesEachNewLine) {
    struct Case {
        const char* name;
        AppMessage outcome;
        QString line;
    };
    const std::vector<Case> cases{
        {"success", {std::string(message_names::FIRMWARE_UPDATE_COMPLETE), FirmwareVersion{0x0107}}, SUCCESS_LINE},
        {"failure",
         {std::string(message_names::UPDATER_ERROR_RESPONSE), UpdaterError{UpdaterError::NoIspDevice{}}},
         QStringLiteral("Failed to update due to a critical error.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WindowFixture fixture;
        fixture.report_versions(0x0107, MIC_V104);
        MainWindow& window = fixture.window();
        QAccessibleInterface* status = accessible(window.status_view());
        EventRecorder events;
        ASSERT_TRUE(events.active()) << "this platform has no accessibility to switch on";
        fixture.left_click(window.update_button());
        for (std::uint32_t percent : {20u, 40u}) {
            fixture.send(message_names::FIRMWARE_UPDATE_PROGRESS, ProgressPercentage{percent});
        }
        fixture.send(c.outcome.name, c.outcome.payload);

        std::vector<QString> announced;
        for (const SeenEvent& e : events.of(QAccessible::NameChanged, window.status_view())) {
            announced.push_back(e.name);
        }
        EXPECT_EQ(announced, (std::vector<QString>{QStringLiteral("Updating..."), c.line}))
            << "once per new line, not per progress step";
        EXPECT_EQ(accessible(window.status_view()), status);
        EXPECT_EQ(status->role(), QAccessible::StatusBar);
        EXPECT_EQ(status->text(QAccessible::Name), c.line);
        EXPECT_EQ(window.status_view()->findChild<QLabel*>(QStringLiteral("status_label"))->text(), c.line)
            << "the line heard is the line shown";
        EXPECT_TRUE(events.of(QAccessible::Focus, nullptr).empty());
        EXPECT_EQ(QApplication::focusWidget(), nullptr);
    }
}

// What the window learns of the bus while idle is heard as an update's
// outcome is: the device shown leaving, and the next one arriving, each a
// new name of the same status element; the outcome line goes with its device.
TEST(WindowAccessibility, StatusElementAnnouncesDevicesComingAndGoing) {
    WindowFixture fixture;
    fixture.report_versions(0x0107, MIC_V104);
    fixture.follow_bus();
    MainWindow& window = fixture.window();
    QAccessibleInterface* status = accessible(window.status_view());
    EventRecorder events;
    ASSERT_TRUE(events.active()) << "this platform has no accessibility to switch on";
    fixture.left_click(window.update_button());
    fixture.send(message_names::FIRMWARE_UPDATE_COMPLETE, FirmwareVersion{0x0107});
    fixture.send(message_names::MIC_DEVICE_STATE, MicDeviceState{MicDeviceState::NotConnected{}});
    EXPECT_FALSE(window.update_button()->isVisible());
    fixture.send(message_names::MIC_DEVICE_STATE, MIC_V104);
    EXPECT_TRUE(window.update_button()->isVisible()) << "the microphone plugged in is offered the update";

    std::vector<QString> announced;
    for (const SeenEvent& e : events.of(QAccessible::NameChanged, window.status_view())) {
        announced.push_back(e.name);
    }
    EXPECT_EQ(announced, (std::vector<QString>{QStringLiteral("Updating..."), SUCCESS_LINE,
                                               QStringLiteral("Error: Microphone not connected."),
                                               QStringLiteral("Installed version: v1.04")}));
    EXPECT_EQ(accessible(window.status_view()), status);
    EXPECT_TRUE(events.of(QAccessible::Focus, nullptr).empty());
}

}  // namespace
