// Compile-time guard of the layering rule: the core library is built without Gui or Widgets.
#if defined(QT_WIDGETS_LIB) || defined(QT_GUI_LIB)
#error "desk/core must not depend on Qt Gui or Widgets"
#endif
