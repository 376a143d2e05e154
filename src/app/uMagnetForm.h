#pragma once
// The trade bar's window base: a frameless tool window that floats, docks to a screen edge like a
// task bar (the desktop keeps the strip free for it), snaps to edges while dragged when Magnet is
// on, and can hide itself at its edge. The rules live in kyr::platform::TAppBarEngine; this class
// gives them a Qt window and, on X11, the EWMH shell.

#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

#include "platform/ui/kyrUI_AppBarEngine.h"

class QAbstractNativeEventFilter;

namespace tradebar {

using kyr::platform::TAppBarEdge;
using kyr::platform::TPoint;
using kyr::platform::TRect;

class TAppBar;

using TEdgeChangeEvent = std::function<void(TAppBar* Sender, TAppBarEdge ANewEdge, bool& Allow)>;

class TAppBar : public QWidget, public kyr::platform::TAppBarEngine {
  Q_OBJECT

 public:
  explicit TAppBar(QWidget* aParent = nullptr);
  ~TAppBar() override;

  // Where docking is impossible (no X server), the reason to show the user; empty where it works.
  QString DockingUnavailableReason() const;

  TEdgeChangeEvent OnEdgeChange;

 protected:
  bool DoEdgeChange(TAppBarEdge ANewEdge) override;

  TRect GetBounds() const override;
  void SetBounds(const TRect& aRect) override;
  void SlideFrame(const TRect& aRect) override;
  TRect GetMonitorRect() const override;
  TRect GetMonitorRectAt(TPoint aPoint) const override;
  bool IsActiveWindow() const override;
  TPoint GetCursorPos() const override;
  bool IsCtrlDown() const override;
  bool GetDragFullWindows() const override;
  std::uint64_t GetTickCount() const override;
  void StartAutohideTimer() override;
  void StopAutohideTimer() override;
  kyr::platform::TAppBarMetrics GetMetrics() const override;

  void mousePressEvent(QMouseEvent* aEvent) override;
  void mouseMoveEvent(QMouseEvent* aEvent) override;
  void mouseReleaseEvent(QMouseEvent* aEvent) override;
  void enterEvent(QEnterEvent* aEvent) override;

 private:
  enum class TDrag { dNone, dMove, dResize };

  void CreateShell();
  void BeginMove(const QPoint& aGlobal);
  void BeginResize(kyr::platform::THitZone aZone, const QPoint& aGlobal);
  void EndDrag();
  // The desktop said that the space for docked bars changed; handled once the event loop is free.
  void ScheduleShellPosChanged();

  std::unique_ptr<kyr::platform::IAppBarShell> FShell;
  std::unique_ptr<QAbstractNativeEventFilter> FShellEvents;
  bool FShellChangePending = false;
  QTimer FAutohideTimer;
  TDrag FDrag = TDrag::dNone;
  kyr::platform::THitZone FResizeZone = kyr::platform::THitZone::hzClient;
  QPoint FDragStart;
  QRect FDragStartGeometry;
  bool FUpdatingPosition = false;
};

}  // namespace tradebar
