// kavolinbar on macOS: the menu-bar application that runs kavolind from its
// bundle. AppKit, Foundation and ServiceManagement under the same core as the
// Linux tray; built on Apple platforms only.

#import <AppKit/AppKit.h>
#import <ServiceManagement/ServiceManagement.h>

#include <signal.h>

#include <memory>

#include "core/launcher.h"

using kvl::launcher::Action;
using kvl::launcher::Launcher;
using kvl::launcher::Menu;
using kvl::launcher::MenuItem;
using kvl::launcher::Platform;
using kvl::launcher::ProcessEvents;
using kvl::launcher::ServerProcess;

@interface KVLAppDelegate : NSObject <NSApplicationDelegate>
- (void)openWeb:(id)sender;
- (void)copyURL:(id)sender;
- (void)toggleLogin:(id)sender;
- (void)restart:(id)sender;
- (void)quit:(id)sender;
@end

namespace {

NSString* ns(std::string_view s) {
    return [[NSString alloc] initWithBytes:s.data() length:s.size() encoding:NSUTF8StringEncoding];
}

class TaskProcess final : public ServerProcess {
public:
    TaskProcess(NSTask* task, dispatch_semaphore_t ended) : task_(task), ended_(ended) {}

    bool isRunning() const override { return task_.isRunning; }

    void terminate() override {
        if (task_.isRunning) [task_ terminate];
    }

    void terminateAndWait(std::chrono::milliseconds grace) override {
        if (waited_) return;
        terminate();
        // The termination handler signals on a queue of its own, so waiting
        // here on the main thread cannot hold it up.
        dispatch_time_t deadline = dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(grace.count()) * NSEC_PER_MSEC);
        if (dispatch_semaphore_wait(ended_, deadline) != 0) {
            kill(task_.processIdentifier, SIGKILL);
            dispatch_semaphore_wait(ended_, DISPATCH_TIME_FOREVER);
        }
        waited_ = true;
    }

private:
    NSTask* task_;
    dispatch_semaphore_t ended_;
    bool waited_ = false;
};

class MacPlatform final : public Platform {
public:
    explicit MacPlatform(KVLAppDelegate* delegate) : delegate_(delegate) {}

    void createStatusItem(std::string_view toolTip) override {
        item_ = [NSStatusBar.systemStatusBar statusItemWithLength:NSSquareStatusItemLength];
        NSImage* image = nil;
        if (NSString* path = [NSBundle.mainBundle pathForResource:@"menubar" ofType:@"png"])
            image = [[NSImage alloc] initWithContentsOfFile:path];
        if (image) {
            image.size = NSMakeSize(18, 18);
            [image setTemplate:NO];  // no dot syntax: "template" is a C++ keyword
        } else {
            image = [NSImage imageWithSystemSymbolName:@"play.circle" accessibilityDescription:@"Kavolin"];
        }
        item_.button.image = image;
        item_.button.toolTip = ns(toolTip);
    }

    void setMenu(const Menu& menu) override {
        NSMenu* m = [[NSMenu alloc] init];
        m.autoenablesItems = NO;  // the model says which items are enabled
        for (const MenuItem& it : menu) {
            if (it.kind == MenuItem::Kind::Separator) {
                [m addItem:NSMenuItem.separatorItem];
                continue;
            }
            NSString* key = it.key ? [NSString stringWithFormat:@"%c", it.key] : @"";
            SEL action = selector(it.action);
            NSMenuItem* mi = [[NSMenuItem alloc] initWithTitle:ns(it.title) action:action keyEquivalent:key];
            if (action) mi.target = delegate_;
            if (it.kind == MenuItem::Kind::Address) {
                NSFont* font = [NSFont monospacedSystemFontOfSize:15 weight:NSFontWeightSemibold];
                mi.attributedTitle = [[NSAttributedString alloc] initWithString:ns(it.title)
                                                                     attributes:@{NSFontAttributeName : font}];
            }
            mi.hidden = !it.visible;
            mi.enabled = it.enabled;
            mi.state = it.checked ? NSControlStateValueOn : NSControlStateValueOff;
            [m addItem:mi];
        }
        item_.menu = m;
    }

    std::optional<std::filesystem::path> serverProgram() override {
        NSString* path = [NSBundle.mainBundle pathForResource:@"kavolind" ofType:nil];
        if (!path) return std::nullopt;
        return std::filesystem::path(path.fileSystemRepresentation);
    }

    std::unique_ptr<ServerProcess> startProcess(const std::filesystem::path& program, ProcessEvents events) override {
        NSTask* task = [[NSTask alloc] init];
        task.executableURL = [NSURL fileURLWithPath:@(program.c_str())];
        task.arguments = @[];
        NSPipe* pipe = [NSPipe pipe];
        task.standardOutput = pipe;
        task.standardError = [NSFileHandle fileHandleWithNullDevice];
        auto shared = std::make_shared<ProcessEvents>(std::move(events));
        dispatch_semaphore_t ended = dispatch_semaphore_create(0);
        pipe.fileHandleForReading.readabilityHandler = ^(NSFileHandle* handle) {
          NSData* data = handle.availableData;
          if (data.length == 0) {
              handle.readabilityHandler = nil;
              shared->output(std::string());
              return;
          }
          shared->output(std::string(static_cast<const char*>(data.bytes), data.length));
        };
        task.terminationHandler = ^(NSTask* finished) {
          (void)finished;
          shared->ended();
          dispatch_semaphore_signal(ended);
        };
        NSError* error = nil;
        if (![task launchAndReturnError:&error]) {
            pipe.fileHandleForReading.readabilityHandler = nil;
            return nullptr;
        }
        return std::make_unique<TaskProcess>(task, ended);
    }

    void runOnMainThread(std::function<void()> fn) override {
        auto f = std::make_shared<std::function<void()>>(std::move(fn));
        dispatch_async(dispatch_get_main_queue(), ^{
          (*f)();
        });
    }

    void openAddress(const std::string& url) override {
        if (NSURL* u = [NSURL URLWithString:ns(url)]) [NSWorkspace.sharedWorkspace openURL:u];
    }

    void copyText(const std::string& text) override {
        NSPasteboard* pb = NSPasteboard.generalPasteboard;
        [pb clearContents];
        [pb setString:ns(text) forType:NSPasteboardTypeString];
    }

    bool loginItemEnabled() override { return SMAppService.mainAppService.status == SMAppServiceStatusEnabled; }

    void setLoginItemEnabled(bool enabled) override {
        NSError* error = nil;
        if (enabled)
            [SMAppService.mainAppService registerAndReturnError:&error];
        else
            [SMAppService.mainAppService unregisterAndReturnError:&error];
    }

    void terminateApp() override { [NSApp terminate:nil]; }

private:
    static SEL selector(Action a) {
        switch (a) {
            case Action::OpenWeb: return @selector(openWeb:);
            case Action::CopyURL: return @selector(copyURL:);
            case Action::ToggleLogin: return @selector(toggleLogin:);
            case Action::Restart: return @selector(restart:);
            case Action::Quit: return @selector(quit:);
            case Action::NoAction: return nullptr;
        }
        return nullptr;
    }

    __weak KVLAppDelegate* delegate_;
    NSStatusItem* item_ = nil;
};

}  // namespace

@implementation KVLAppDelegate {
    std::unique_ptr<MacPlatform> _platform;
    std::unique_ptr<Launcher> _launcher;
    NSMutableArray<dispatch_source_t>* _signals;
}

- (void)applicationDidFinishLaunching:(NSNotification*)notification {
    _platform = std::make_unique<MacPlatform>(self);
    _launcher = std::make_unique<Launcher>(*_platform);
    // A termination signal (the self-update sends one, so does a logout's
    // kill) quits like the menu does: the server is ended and waited for.
    _signals = [NSMutableArray array];
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        signal(sig, SIG_IGN);
        dispatch_source_t src = dispatch_source_create(DISPATCH_SOURCE_TYPE_SIGNAL, sig, 0, dispatch_get_main_queue());
        __weak KVLAppDelegate* weakSelf = self;
        dispatch_source_set_event_handler(src, ^{
          [weakSelf quit:nil];
        });
        dispatch_resume(src);
        [_signals addObject:src];
    }
    _launcher->applicationDidFinishLaunching();
}

- (void)applicationWillTerminate:(NSNotification*)notification {
    if (_launcher) _launcher->applicationWillTerminate();
}

- (void)openWeb:(id)sender {
    _launcher->openWeb();
}

- (void)copyURL:(id)sender {
    _launcher->copyURL();
}

- (void)toggleLogin:(id)sender {
    _launcher->toggleLogin();
}

- (void)restart:(id)sender {
    _launcher->restart();
}

- (void)quit:(id)sender {
    _launcher->quit();
}

@end

int main() {
    @autoreleasepool {
        NSApplication* app = NSApplication.sharedApplication;
        KVLAppDelegate* delegate = [[KVLAppDelegate alloc] init];  // the application holds it weakly
        app.delegate = delegate;
        [app setActivationPolicy:NSApplicationActivationPolicyAccessory];
        [app run];
    }
    return 0;
}
