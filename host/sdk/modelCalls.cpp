// Models: type, hierarchy and transformations.
#include "sdkCall.h"

#include <cstring>

using namespace saahost;
using namespace saahost::sdk;

namespace {

// Names the part of a transform that a shared getter or setter works on. part and firstChannel
// both switch on it and must agree on what each value means.
enum class Component { Scaling, Rotation, Translation };

// Returns a reference into the given transform, so the same helper reads from a temporary copy and
// writes to a model's local values. The default case covers Translation and gives every path a
// result.
geom::Vec3 &part(Transform &transform, Component component) {
    switch (component) {
    case Component::Scaling: return transform.scaling;
    case Component::Rotation: return transform.rotation;
    default: return transform.translation;
    }
}

// Gives the X channel of a component. setComponent adds 0, 1 or 2 to it, so the Channel enum has
// to keep X, Y and Z of each component next to each other.
Channel firstChannel(Component component) {
    switch (component) {
    case Component::Scaling: return Channel::ScalingX;
    case Component::Rotation: return Channel::RotationX;
    default: return Channel::TranslationX;
    }
}

// Accepts exactly two selectors. There is no return after fail, so fail must not come back to its
// caller.
bool localSelector(int32_t selector) {
    if (selector == SAA_MATRIX_LOCAL) return true;
    if (selector == SAA_MATRIX_GLOBAL) return false;
    fail(statusBadArgument);
}

void copyMatrix(const geom::Matrix &from, SaaMatrix to) {
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) to[r][c] = from[static_cast<size_t>(r)][static_cast<size_t>(c)];
    }
}

// Shared body of the three getters. The entry point's name is passed along so that call receives
// it and not the name of this helper.
SaaStatus getComponent(const char *function, const SceneHandle *scene, const ElementHandle *model, int32_t selector,
                       Component component, float *x, float *y, float *z) {
    return call(function, [&] {
        Scene &s = sdk::scene(scene);
        Model &target = sdk::model(s, model);
        need(x), need(y), need(z);
        // The transform is held in a named copy because part takes a non-const reference, which
        // can't bind to the temporary that globalTransform gives.
        Transform values = localSelector(selector) ? target.local : s.globalTransform(target.id());
        const geom::Vec3 &v = part(values, component);
        *x = static_cast<float>(v.x);
        *y = static_cast<float>(v.y);
        *z = static_cast<float>(v.z);
    });
}

// Sets one component in local or global values; key adds animation keys at
// the current frame, propagate re-applies the constraints that follow the
// model.
void setComponent(Scene &s, Model &target, Component component, int32_t local, int32_t key, int32_t propagate,
                  const geom::Vec3 &value) {
    // Any non-zero value means local here, unlike the getters, whose selector has to be one of two
    // constants.
    if (local != 0) {
        part(target.local, component) = value;
    } else {
        // The complete global transform is fetched, one component is replaced and the whole is
        // handed back, so the other two keep their global values. If the scene refuses it, the
        // call fails before any key is set.
        Transform global = s.globalTransform(target.id());
        part(global, component) = value;
        if (!s.setGlobalTransform(target.id(), global)) fail(statusBadArgument);
    }
    if (key != 0) {
        // Keys are taken from the local values even when the input was global. Under a parent that
        // is only moved by 10 in x, a global x of 12 leaves a local x of 2, and 2 is what gets
        // keyed. This has to follow the write above.
        const geom::Vec3 &now = part(target.local, component);
        const double values[3] = {now.x, now.y, now.z};
        for (int axis = 0; axis < 3; ++axis) {
            // For Rotation and axis 2 this gives RotationX + 2, the Z channel of the rotation. All
            // three axes are keyed, even those whose value didn't change.
            const auto channel = static_cast<Channel>(static_cast<int>(firstChannel(component)) + axis);
            s.animate(target.id(), channel).setKey(s.currentFrame(), static_cast<float>(values[axis]));
        }
    }
    // Comes last, so that the constraints work from the model's new transform.
    if (propagate != 0) s.applyConstraints(target.id());
}

SaaStatus setTransform(const char *function, const SceneHandle *scene, const ElementHandle *model, Component component,
                       int32_t local, int32_t key, int32_t propagate, float x, float y, float z) {
    return call(function, [&] {
        Scene &s = sdk::scene(scene);
        setComponent(s, sdk::model(s, model), component, local, key, propagate, geom::Vec3{x, y, z});
    });
}

}  // namespace

extern "C" {

SaaStatus SAA_modelGetType(const SceneHandle *scene, const ElementHandle *model, int32_t *type) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        // The numeric value of the enum is the answer, so its order is part of the interface.
        need(type) = static_cast<int32_t>(sdk::model(s, model).type());
    });
}

SaaStatus SAA_modelGetAlgorithm(const SceneHandle *scene, const ElementHandle *model, int32_t *algorithm) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        need(algorithm) = sdk::model(s, model).algorithm;
    });
}

SaaStatus SAA_modelIsDeformed(const SceneHandle *scene, const ElementHandle *model, SaaBoolean *deformed,
                              SaaBoolean *animated) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        const Model &target = sdk::model(s, model);
        need(deformed), need(animated);
        bool keyed = false;
        // One curve with keys is enough. An entry whose curve can't be found, or whose curve has
        // no keys, does not make the model animated.
        for (const VertexAnimation &animation : target.vertexCurves) {
            const FunctionCurve *curve = s.findCurve(animation.curve);
            keyed = keyed || (curve != nullptr && !curve->keys().empty());
        }
        *deformed = target.deformed ? 1 : 0;
        *animated = keyed ? 1 : 0;
    });
}

SaaStatus SAA_nullCreate(const SceneHandle *scene, ElementHandle *null) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        // The output is checked before the model is created; the other way round, a refused
        // pointer would leave an unwanted null in the scene.
        ElementHandle &out = need(null);
        out = s.handleOf(s.createModel("null", std::monostate{}).id());
    });
}

SaaStatus SAA_modelGetRoot(const SceneHandle *scene, const ElementHandle *model, ElementHandle *root) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        const Model &target = sdk::model(s, model);
        need(root) = s.handleOf(s.root(target.id()));
    });
}

SaaStatus SAA_modelGetParent(const SceneHandle *scene, const ElementHandle *model, ElementHandle *parent) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        const Model &target = sdk::model(s, model);
        ElementHandle &out = need(parent);
        // Written before the test below, so for a root the caller gets the handle made from
        // kNoElement together with statusNotFound.
        out = s.handleOf(target.parent());
        if (target.parent() == kNoElement) fail(statusNotFound);
    });
}

SaaStatus SAA_modelSetParent(const SceneHandle *scene, const ElementHandle *model, const ElementHandle *parent) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        const Model &target = sdk::model(s, model);
        // An empty parent handle makes the model a root.
        const ElementId newParent = need(parent).word[2] == kNoElement ? kNoElement : sdk::model(s, parent).id();
        // Only the id of the new parent is passed; the child's local values are not adjusted here.
        s.setParent(target.id(), newParent);
    });
}

SaaStatus SAA_modelDestroyBranch(const SceneHandle *scene, const ElementHandle *model) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        s.destroyBranch(sdk::model(s, model).id());
    });
}

SaaStatus SAA_modelSetNodeVisibility(const SceneHandle *scene, const ElementHandle *model, SaaBoolean visible) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        // Sets the flag of this one model; its children are not visited.
        sdk::model(s, model).nodeVisible = visible != 0;
    });
}

SaaStatus SAA_modelGetMatrix(const SceneHandle *scene, const ElementHandle *model, int32_t selector,
                             SaaMatrix matrix) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        const ElementId id = sdk::model(s, model).id();
        need(matrix);
        // The selector is checked only now, but nothing has been written to the caller's matrix
        // yet.
        copyMatrix(localSelector(selector) ? s.localMatrix(id) : s.globalMatrix(id), matrix);
    });
}

SaaStatus SAA_modelGetDeformationMatrix(const SceneHandle *scene, const ElementHandle *model, SaaMatrix matrix) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        const ElementId id = sdk::model(s, model).id();
        // Vertices are kept in the model's own space, so its global matrix
        // takes them to the world.
        need(matrix);
        copyMatrix(s.globalMatrix(id), matrix);
    });
}

SaaStatus SAA_modelGetScaling(const SceneHandle *scene, const ElementHandle *model, int32_t selector, float *x,
                              float *y, float *z) {
    return getComponent(__func__, scene, model, selector, Component::Scaling, x, y, z);
}

SaaStatus SAA_modelGetRotation(const SceneHandle *scene, const ElementHandle *model, int32_t selector, float *x,
                               float *y, float *z) {
    return getComponent(__func__, scene, model, selector, Component::Rotation, x, y, z);
}

SaaStatus SAA_modelGetTranslation(const SceneHandle *scene, const ElementHandle *model, int32_t selector, float *x,
                                  float *y, float *z) {
    return getComponent(__func__, scene, model, selector, Component::Translation, x, y, z);
}

// The second argument of the setters is a flag and not a SAA_MATRIX selector as in the getters.
// The three setters differ in nothing but the component they name.
SaaStatus SAA_modelSetScaling(const SceneHandle *scene, const ElementHandle *model, int32_t local, int32_t key,
                              int32_t propagate, float x, float y, float z) {
    return setTransform(__func__, scene, model, Component::Scaling, local, key, propagate, x, y, z);
}

SaaStatus SAA_modelSetRotation(const SceneHandle *scene, const ElementHandle *model, int32_t local, int32_t key,
                               int32_t propagate, float x, float y, float z) {
    return setTransform(__func__, scene, model, Component::Rotation, local, key, propagate, x, y, z);
}

SaaStatus SAA_modelSetTranslation(const SceneHandle *scene, const ElementHandle *model, int32_t local, int32_t key,
                                  int32_t propagate, float x, float y, float z) {
    return setTransform(__func__, scene, model, Component::Translation, local, key, propagate, x, y, z);
}

SaaStatus SAA_modelAddScaling(const SceneHandle *scene, const ElementHandle *model, int32_t local, int32_t key,
                              float x, float y, float z) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        Model &target = sdk::model(s, model);
        // Copied by value, since the global transform is a temporary that is gone after this
        // statement.
        const geom::Vec3 now = local != 0 ? target.local.scaling : s.globalTransform(target.id()).scaling;
        // Adding a scaling multiplies: a current 2 with a factor of 1.5 becomes 3, and a factor of
        // 1 leaves the axis alone. The call has no propagate argument, so 0 is passed and
        // constraints are not re-applied.
        setComponent(s, target, Component::Scaling, local, key, 0, geom::Vec3{now.x * x, now.y * y, now.z * z});
    });
}

SaaStatus SAA_modelAddRotation(const SceneHandle *scene, const ElementHandle *model, int32_t local, int32_t key,
                               int32_t propagate, float x, float y, float z) {
    return call(__func__, [&] {
        Scene &s = sdk::scene(scene);
        Model &target = sdk::model(s, model);
        const geom::Vec3 now = local != 0 ? target.local.rotation : s.globalTransform(target.id()).rotation;
        // Angles are summed axis by axis, not combined as rotations, and are not wrapped here: 350
        // plus 20 is stored as 370 when the values are local.
        setComponent(s, target, Component::Rotation, local, key, propagate,
                     geom::Vec3{now.x + x, now.y + y, now.z + z});
    });
}

}  // extern "C"
