// The damping-spline viewer of the effect's dialog: an OpenGL picture of the
// damping options as they stand in the dialog, a 3-D sample deformation and
// a 2-D graph of the damping curve, drawn into the host's current context.
#pragma once

#include "damping/DampingSpl.h"
#include "saaSdk.h"

namespace plovenstrand {

class DialogViewer {
public:
    // Perspective camera, wire grid, damping at its initial values. Reports 0.
    explicit DialogViewer(SaaStatus &status);

    // Reads the damping options from the dialog and draws both pictures into
    // the current OpenGL context, laid out by the width of its viewport (521
    // or 652). Any other width: internal error, nothing drawn, no GL state
    // changed. Failures are reported as messages. The viewport and the shade
    // model are restored; the matrices stay as the graph left them.
    void draw(CustomContext context);

    // The viewer's own copy of the damping options (the user-curve reference
    // is set by the dialog when it opens).
    DampingSpl &damping() { return damping_; }
    const DampingSpl &damping() const { return damping_; }

    SaaBoolean perspective() const { return perspective_; }
    SaaBoolean shaded() const { return shaded_; }
    void setPerspective(SaaBoolean on) { perspective_ = on; }
    void setShaded(SaaBoolean on) { shaded_ = on; }

private:
    DampingSpl damping_;
    SaaBoolean perspective_ = 1;
    SaaBoolean shaded_ = 0;
};

// GLU NURBS error callback (full trace only): one trace line with GLU's text.
void nurbsErrorCallback(unsigned int errorCode);

}  // namespace plovenstrand
