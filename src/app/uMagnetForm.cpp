#include "app/uMagnetForm.h"

#include <QAbstractNativeEventFilter>
#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QStyle>
#include <QThread>
#include <QWindow>

#include <chrono>
#include <utility>

#include "platform/ui/kyrUI_Desktop.h"

#ifdef KYR_HAVE_XCB
#include "platform/ui/kyrUI_X11AppBarShell.h"
#endif

namespace tradebar {

using kyr::platform::THitZone;

namespace {

// Both conversions go through width and height, because QRect::right() is left + width - 1 and
// copying edges would risk losing a pixel.
QRect ToQRect(const TRect& aRect) {
  return {aRect.Left, aRect.Top, aRect.Width(), aRect.Height()};
}

TRect FromQRect(const QRect& aRect) {
  return TRect::FromSize(aRect.x(), aRect.y(), aRect.width(), aRect.height());
}

// The client and caption zones give no edges, and a resize with no edges leaves the rectangle as
// it was.
Qt::Edges ResizeEdges(THitZone aZone) {
  switch (aZone) {
    case THitZone::hzLeft:
      return Qt::LeftEdge;
    case THitZone::hzRight:
      return Qt::RightEdge;
    case THitZone::hzTop:
      return Qt::TopEdge;
    case THitZone::hzBottom:
      return Qt::BottomEdge;
    case THitZone::hzTopLeft:
      return Qt::TopEdge | Qt::LeftEdge;
    case THitZone::hzTopRight:
      return Qt::TopEdge | Qt::RightEdge;
    case THitZone::hzBottomLeft:
      return Qt::BottomEdge | Qt::LeftEdge;
    case THitZone::hzBottomRight:
      return Qt::BottomEdge | Qt::RightEdge;
    case THitZone::hzClient:
    case THitZone::hzCaption:
      break;
  }
  return {};
}

Qt::CursorShape ZoneCursor(THitZone aZone) {
  switch (aZone) {
    case THitZone::hzLeft:
    case THitZone::hzRight:
      return Qt::SizeHorCursor;
    case THitZone::hzTop:
    case THitZone::hzBottom:
      return Qt::SizeVerCursor;
    case THitZone::hzTopLeft:
    case THitZone::hzBottomRight:
      return Qt::SizeFDiagCursor;
    case THitZone::hzTopRight:
    case THitZone::hzBottomLeft:
      return Qt::SizeBDiagCursor;
    case THitZone::hzClient:
    case THitZone::hzCaption:
      break;
  }
  return Qt::ArrowCursor;
}

#ifdef KYR_HAVE_XCB
// Another bar came, went or changed its strip: the X events that say so reach the application's
// native event filters, not any window of ours.
class TShellEventFilter final : public QAbstractNativeEventFilter {
 public:
  TShellEventFilter(const kyr::platform::TX11AppBarShell& aShell, std::function<void()> aChanged)
      : FShell(aShell), FChanged(std::move(aChanged)) {}

  bool nativeEventFilter(const QByteArray& aEventType, void* aMessage, qintptr* /*aResult*/) override {
    if (aEventType == "xcb_generic_event_t" && FShell.IsShellChange(aMessage)) FChanged();
    // False lets Qt and the other filters go on handling the event; this one only listens.
    return false;
  }

 private:
  const kyr::platform::TX11AppBarShell& FShell;
  std::function<void()> FChanged;
};
#endif

}  // namespace

TAppBar::TAppBar(QWidget* aParent) : QWidget(aParent) {
  // A tool window: no frame, no system menu, no task-bar entry of its own, kept above other windows.
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  // Without tracking, Qt sends move events only while a button is down, and the cursor shape over
  // the borders would not follow the pointer.
  setMouseTracking(true);
  FAutohideTimer.setInterval(kyr::platform::AppBarAutohideTimerMilliseconds);
  connect(&FAutohideTimer, &QTimer::timeout, this, [this] { AutohideTimer(); });
  // Comes after the window flags, since winId() inside it forces the native window into being.
  CreateShell();
  SetTopMost();
}

TAppBar::~TAppBar() {
  // Hidden first, so that giving the strip back does not map the window again for its new type.
  hide();
  // Must run in this body, while FShell and this class's overrides still exist for the engine to
  // call.
  ReleaseAppBar();
}

void TAppBar::CreateShell() {
#ifdef KYR_HAVE_XCB
  auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (x11 == nullptr || x11->connection() == nullptr) return;
  const auto window = static_cast<std::uint32_t>(winId());
  auto shell = std::make_unique<kyr::platform::TX11AppBarShell>(
      x11->connection(), window,
      [this] {
        // The window manager takes the new window type on the next map.
        if (isVisible()) {
          const QRect geometry = this->geometry();
          hide();
          setGeometry(geometry);
          show();
          // A window manager drops the states of a window it unmaps: a bar kept above asks again.
          if (windowFlags().testFlag(Qt::WindowStaysOnTopHint) && FShell) FShell->SetAbove(true);
        }
      },
      [this] { return devicePixelRatioF(); });
  const kyr::platform::TX11AppBarShell* x11Shell = shell.get();
  SetShell(shell.get());
  FShell = std::move(shell);
  FShellEvents = std::make_unique<TShellEventFilter>(*x11Shell, [this] { ScheduleShellPosChanged(); });
  qGuiApp->installNativeEventFilter(FShellEvents.get());
#endif
}

void TAppBar::ScheduleShellPosChanged() {
  // A burst of events collapses into one call: three notifications before the timer fires give a
  // single ShellPosChanged().
  if (FShellChangePending) return;
  FShellChangePending = true;
  QTimer::singleShot(0, this, [this] {
    // Cleared before the check below, or the retry would find a change still pending and return at
    // once.
    FShellChangePending = false;
    // Mid-slide or mid-drag the bar's own bounds are in motion; look again a little later.
    if (FUpdatingPosition || FDrag != TDrag::dNone) {
      QTimer::singleShot(kyr::platform::AppBarAutohideTimerMilliseconds, this,
                         [this] { ScheduleShellPosChanged(); });
      return;
    }
    // ShellPosChanged() may slide the bar, which runs the event loop; a change arriving then sees
    // the flag and waits instead of re-entering.
    FUpdatingPosition = true;
    ShellPosChanged();
    FUpdatingPosition = false;
  });
}

QString TAppBar::DockingUnavailableReason() const {
  return CanDock() ? QString() : QString::fromUtf8(kyr::platform::AppBarDockingNeedsX11);
}

bool TAppBar::DoEdgeChange(TAppBarEdge ANewEdge) {
  // With no handler set, every edge change is allowed; a handler refuses one by setting the flag
  // to false.
  bool allow = true;
  if (OnEdgeChange) OnEdgeChange(this, ANewEdge, allow);
  return allow;
}

TRect TAppBar::GetBounds() const {
  return FromQRect(geometry());
}

void TAppBar::SetBounds(const TRect& aRect) {
  setGeometry(ToQRect(aRect));
}

void TAppBar::SlideFrame(const TRect& aRect) {
  setGeometry(ToQRect(aRect));
  // Paints at once, whereas update() could merge several frames into one.
  repaint();
  // The window system sees each frame; a work-area change it reports meanwhile waits for the end.
  const bool updating = FUpdatingPosition;
  // The earlier value is put back afterwards, because a slide started inside ShellPosChanged()
  // must not clear the flag its caller still relies on.
  FUpdatingPosition = true;
  // User input stays queued, so no mouse press can start a drag in the middle of a slide.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
  FUpdatingPosition = updating;
  // A frame per display refresh or so; the slide's length comes from the clock, not the frame count.
  QThread::msleep(10);
}

TRect TAppBar::GetMonitorRect() const {
  const QScreen* monitor = screen();
  return monitor != nullptr ? FromQRect(monitor->geometry()) : GetBounds();
}

TRect TAppBar::GetMonitorRectAt(TPoint aPoint) const {
  const QScreen* monitor = QGuiApplication::screenAt(QPoint(aPoint.X, aPoint.Y));
  // A point on no screen, such as in a gap between monitors, falls back to the bar's own monitor.
  return monitor != nullptr ? FromQRect(monitor->geometry()) : GetMonitorRect();
}

bool TAppBar::IsActiveWindow() const {
  return isActiveWindow();
}

TPoint TAppBar::GetCursorPos() const {
  const QPoint pos = QCursor::pos();
  return {pos.x(), pos.y()};
}

bool TAppBar::IsCtrlDown() const {
  // Asks the window system for the present state; keyboardModifiers() would give the state as of
  // the last event received.
  return (QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier) != 0;
}

// X11 window managers show window contents while moving them.
bool TAppBar::GetDragFullWindows() const {
  return QGuiApplication::platformName() != QLatin1String("offscreen");
}

std::uint64_t TAppBar::GetTickCount() const {
  // The steady clock does not jump when the system time is set. Its epoch is arbitrary, so only
  // differences between two readings mean anything.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void TAppBar::StartAutohideTimer() {
  FAutohideTimer.start();
}

void TAppBar::StopAutohideTimer() {
  FAutohideTimer.stop();
}

kyr::platform::TAppBarMetrics TAppBar::GetMetrics() const {
  kyr::platform::TAppBarMetrics metrics;
  const int scrollBar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
  metrics.ScrollBarWidth = scrollBar;
  metrics.ScrollBarHeight = scrollBar;
  return metrics;
}

void TAppBar::BeginMove(const QPoint& aGlobal) {
  // With the magnet off, a floating bar is moved by the window manager; the magnet must see (and may
  // replace) every proposed position, and a dock window is not moved by the window manager at all.
  if (!GetMagnet() && GetEdge() == TAppBarEdge::abeFloat && windowHandle() != nullptr &&
      windowHandle()->startSystemMove()) {
    return;
  }
  FDrag = TDrag::dMove;
  FDragStart = aGlobal;
  // Each step is computed from the starting geometry, not the last one, so snapping does not build
  // up. With the bar at x 100 and the press at 500, a pointer at 530 proposes 130 even if the
  // previous step snapped elsewhere.
  FDragStartGeometry = geometry();
  grabMouse();
}

void TAppBar::BeginResize(THitZone aZone, const QPoint& aGlobal) {
  // A docked bar is always resized by the handlers here; a floating one only when the window
  // manager does not take the resize.
  if (GetEdge() == TAppBarEdge::abeFloat && windowHandle() != nullptr &&
      windowHandle()->startSystemResize(ResizeEdges(aZone))) {
    return;
  }
  FDrag = TDrag::dResize;
  FResizeZone = aZone;
  FDragStart = aGlobal;
  FDragStartGeometry = geometry();
  grabMouse();
}

void TAppBar::EndDrag() {
  if (FDrag == TDrag::dNone) return;
  // The drag is marked as over before ExitSizeMove(), so the engine's final placement does not run
  // with a drag still in progress.
  FDrag = TDrag::dNone;
  releaseMouse();
  ExitSizeMove();
}

void TAppBar::mousePressEvent(QMouseEvent* aEvent) {
  // A window manager may not focus a dock window by itself; a click on the bar gives it the keyboard.
  if (!isActiveWindow()) activateWindow();
  if (aEvent->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(aEvent);
    return;
  }
  const QPoint pos = aEvent->position().toPoint();
  const THitZone zone = HitTest({pos.x(), pos.y()}, false, true);
  const QPoint global = aEvent->globalPosition().toPoint();
  if (zone == THitZone::hzCaption) {
    BeginMove(global);
  } else if (zone != THitZone::hzClient) {
    BeginResize(zone, global);
  } else {
    QWidget::mousePressEvent(aEvent);
    return;
  }
  aEvent->accept();
}

void TAppBar::mouseMoveEvent(QMouseEvent* aEvent) {
  const QPoint global = aEvent->globalPosition().toPoint();
  const QPoint delta = global - FDragStart;
  if (FDrag == TDrag::dMove) {
    TRect proposed = FromQRect(FDragStartGeometry.translated(delta));
    Moving({global.x(), global.y()}, proposed);
    // Uses the rectangle as Moving() left it, which may differ from the one proposed.
    setGeometry(ToQRect(proposed));
    return;
  }
  if (FDrag == TDrag::dResize) {
    QRect r = FDragStartGeometry;
    const Qt::Edges edges = ResizeEdges(FResizeZone);
    // The floor keeps at least one pixel between two opposite border zones. It also covers a
    // widget without a layout, whose minimumSizeHint() is invalid.
    const QSize least = minimumSizeHint().expandedTo(
        QSize(2 * kyr::platform::AppBarBorderZone + 1, 2 * kyr::platform::AppBarBorderZone + 1));
    // Only the dragged edge moves, and it stops short of the opposite one. With left 100, right
    // 199, a least width of 40 and a drag of 90, left becomes min(190, 159) = 159.
    if (edges & Qt::LeftEdge) r.setLeft(std::min(r.left() + delta.x(), r.right() - least.width()));
    if (edges & Qt::RightEdge) r.setRight(std::max(r.right() + delta.x(), r.left() + least.width()));
    if (edges & Qt::TopEdge) r.setTop(std::min(r.top() + delta.y(), r.bottom() - least.height()));
    if (edges & Qt::BottomEdge) r.setBottom(std::max(r.bottom() + delta.y(), r.top() + least.height()));
    setGeometry(r);
    return;
  }
  const QPoint pos = aEvent->position().toPoint();
  // Reached only when no drag is running here, so the resize cursor stays unchanged during a drag.
  setCursor(ZoneCursor(HitTest({pos.x(), pos.y()}, false, false)));
  MouseEntered();
  QWidget::mouseMoveEvent(aEvent);
}

void TAppBar::mouseReleaseEvent(QMouseEvent* aEvent) {
  // Releasing another button does not end the drag; only the left one, which started it, does.
  if (FDrag != TDrag::dNone && aEvent->button() == Qt::LeftButton) {
    EndDrag();
    aEvent->accept();
    return;
  }
  QWidget::mouseReleaseEvent(aEvent);
}

void TAppBar::enterEvent(QEnterEvent* aEvent) {
  MouseEntered();
  QWidget::enterEvent(aEvent);
}

}  // namespace tradebar
