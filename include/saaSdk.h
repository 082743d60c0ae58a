/*
 * saaSdk.h - the host SDK interface, as the effect uses it.
 *
 * This is the only way from the plug-in to the host. Every call returns a
 * 32-bit status, 0 for success; the host's meaning of each selector and value
 * is documented in docs/host-sdk.md. Handles are plain records copied by
 * value; the host fills them, the plug-in compares them by identity word.
 *
 * Conventions
 * - Matrices are 4x4 single-precision floats, row by row, used with row
 *   vectors: a point (x, y, z) maps as (x, y, z, 1) * M; row 3 is the
 *   translation.
 * - Positions are four doubles (x, y, z, w).
 * - Booleans are 16-bit; names and paths hold at most SAA_NAME_LENGTH bytes,
 *   terminator included.
 */
#ifndef PLOVENSTRAND_SAA_SDK_H
#define PLOVENSTRAND_SAA_SDK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define SAA_API __attribute__((visibility("default")))
#else
#define SAA_API
#endif

/* ------------------------------------------------------------------------ */
/* Basic types                                                              */
/* ------------------------------------------------------------------------ */

typedef int32_t SaaStatus;   /* 0 success, otherwise a failure code */
typedef int16_t SaaBoolean;  /* 0 false, any other value true */

enum {
    SAA_NAME_LENGTH = 260 /* names and paths, terminator included */
};

/* Status values. The host's own failures and the plug-in's share one space. */
enum {
    statusSuccess = 0,
    statusNotFound = 3,          /* no such element, value, record or relation */
    statusFileError = 4,
    statusInternalError = 6,     /* also the initial value of a running status */
    statusElementNotValid = 13,
    statusBadArgument = 22,      /* a null pointer, a count or index out of range */
    statusWrongType = 27,        /* the element is not of the kind the call needs */
    statusNoUpdateList = 63,     /* SAA_updatelistGet: nothing to report */
    statusAllocationFailure = 70,
    statusFailed = 95,           /* entry point: a step failed and was reported */
    statusDeclined = 124         /* entry point: declined with its own message;
                                    dialog callback: item handled */
};

/* The current scene: an opaque 144-byte record filled by SAA_sceneGetCurrent. */
typedef struct SceneHandle {
    uint8_t opaque[144];
} SceneHandle;

/* A scene element: five 32-bit words. word[2] is the element's identity,
 * unique in the scene; the caller sets it to -1 before a call fills the
 * handle, and -1 means "empty". word[1] is the element's chapter. */
typedef struct ElementHandle {
    int32_t word[5];
} ElementHandle;

/* The value the host passes to each entry point and callback; it addresses
 * one effect instance and its dialog. */
typedef int32_t CustomContext;

/* A custom-value list of one context, filled by
 * SAA_customContextGetCustomValueList. */
typedef struct CustomValueList {
    int32_t word[4];
} CustomValueList;

typedef float SaaMatrix[4][4];

typedef struct SaaPoint {
    double x, y, z, w;
} SaaPoint;

/* ------------------------------------------------------------------------ */
/* Host values the plug-in relies on                                        */
/* ------------------------------------------------------------------------ */

enum SaaModelType {
    SAA_MODEL_NULL = 0,
    SAA_MODEL_FACE = 1,          /* polygons without shared vertices */
    SAA_MODEL_PATCH = 2,
    SAA_MODEL_MESH = 4,          /* polygon mesh */
    SAA_MODEL_SPLINE = 6,        /* spline curve, see SaaSplineType */
    SAA_MODEL_NURBS_CURVE = 9,
    SAA_MODEL_NURBS_SURFACE = 10
};

enum SaaSplineType {
    SAA_SPLINE_LINEAR = 0,
    SAA_SPLINE_BEZIER = 1,       /* vertices with two handles each */
    SAA_SPLINE_BSPLINE = 2,      /* uniform cubic B-spline */
    SAA_SPLINE_CARDINAL = 3      /* cardinal (Catmull-Rom) cubic */
};

enum {
    SAA_CHAPTER_MODEL = 8,       /* SAA_elementGetChapter of any model */
    SAA_WIRE_VISIBLE = 2,        /* SAA_elementGetWireType of a shown model */
    SAA_ALGORITHM_EFFECT_ICON = 13, /* SAA_modelGetAlgorithm of an effect icon */
    SAA_GEOMETRY_BASE = 0,       /* modelling geometry */
    SAA_GEOMETRY_EVALUATED = 2,  /* geometry after this evaluation's effects */
    SAA_MATRIX_LOCAL = 0,        /* selector: relative to the parent */
    SAA_MATRIX_GLOBAL = 1,       /* selector: world */
    SAA_NORMALS_USER = 2,        /* SAA_meshGetNormalsFlag: normals set by hand */
    SAA_RELATION_CNS_POSITION = 111,
    SAA_RELATION_CNS_ORIENTATION = 114,
    SAA_RELATION_CNS_SCALING = 115,
    SAA_INTERPOLATION_CONSTANT = 0,
    SAA_INTERPOLATION_LINEAR = 1,
    SAA_INTERPOLATION_SPLINE = 2,
    SAA_STATUSBAR_INFO = 1,
    SAA_STATUSBAR_WARNING = 2,
    SAA_STATUSBAR_ERROR = 3
};

/* Callbacks.
 * An element callback runs synchronously while the element is destroyed.
 * A dialog callback runs when the item changes or is pressed.
 * An f-curve callback runs when the named function curve of the effect's
 * custom operator changes value at the current frame, or its keys change. */
typedef SaaStatus (*SaaElementCallback)(CustomContext context, const SceneHandle *scene,
                                        const ElementHandle *element, void *userData);
typedef SaaStatus (*SaaDialogCallback)(CustomContext context, int32_t item, void *userData);
typedef SaaStatus (*SaaFcurveCallback)(CustomContext context, const char *curveName, void *userData);

/* ------------------------------------------------------------------------ */
/* Scene, play control, selection, status bar, copy flags                   */
/* ------------------------------------------------------------------------ */

/* Checks that the caller was built for this SDK ("SDKv1.71.6"). */
SAA_API SaaStatus SAA_sceneInitInternal(const char *version);
/* Fills *scene with the current scene. Fails when no scene is loaded. */
SAA_API SaaStatus SAA_sceneGetCurrent(SceneHandle *scene);
/* Number of models of the scene (every model of the hierarchy). */
SAA_API SaaStatus SAA_sceneGetNbModels(const SceneHandle *scene, int32_t *count);
/* The first count models, in creation order. */
SAA_API SaaStatus SAA_sceneGetModels(const SceneHandle *scene, int32_t count, ElementHandle *models);
SAA_API SaaStatus SAA_sceneGetPlayCtrlCurrentFrame(const SceneHandle *scene, int32_t *frame);
/* Sets the current frame and evaluates the scene at it. */
SAA_API SaaStatus SAA_sceneSetPlayCtrlCurrentFrame(const SceneHandle *scene, int32_t frame);
SAA_API SaaStatus SAA_frame2Seconds(const SceneHandle *scene, int32_t frame, double *seconds);

SAA_API SaaStatus SAA_selectlistGetNbElements(const SceneHandle *scene, int32_t *count);
SAA_API SaaStatus SAA_selectlistGetElements(const SceneHandle *scene, int32_t count, ElementHandle *elements);

/* level: SAA_STATUSBAR_INFO, _WARNING or _ERROR. */
SAA_API SaaStatus SAA_statusBarSet(const char *text, int32_t level);

/* The host's copy flags (bit 18, 0x40000: the effect is copied with its
 * results). */
SAA_API SaaStatus SAA_copyFlagGet(uint32_t *flags);
SAA_API SaaStatus SAA_copyFlagSet(uint32_t flags);

/* ------------------------------------------------------------------------ */
/* Elements                                                                 */
/* ------------------------------------------------------------------------ */

/* Copies at most maxLength bytes of the name, terminator included. */
SAA_API SaaStatus SAA_elementGetName(const SceneHandle *scene, const ElementHandle *element,
                                     int32_t maxLength, char *name);
/* Renames; the host makes the name unique in the scene when it is taken. */
SAA_API SaaStatus SAA_elementSetName(const SceneHandle *scene, const ElementHandle *element, const char *name);
SAA_API SaaStatus SAA_elementGetChapter(const SceneHandle *scene, const ElementHandle *element, int32_t *chapter);
SAA_API SaaStatus SAA_elementGetWireType(const SceneHandle *scene, const ElementHandle *element, int32_t *wireType);
/* *valid is nonzero while the handle names a live element. */
SAA_API SaaStatus SAA_elementIsValid(const SceneHandle *scene, const ElementHandle *element, SaaBoolean *valid);
SAA_API SaaStatus SAA_elementSetSelectability(const SceneHandle *scene, const ElementHandle *element,
                                              SaaBoolean selectable);

/* User data: one record per element and tag. *size is 0 when absent. */
SAA_API SaaStatus SAA_elementGetUserDataSize(const SceneHandle *scene, const ElementHandle *element,
                                             const char *tag, int32_t *size);
/* Copies the record (size must be its size). *swapped is nonzero when the
 * record was stored by a machine of the other byte order. */
SAA_API SaaStatus SAA_elementGetUserData(const SceneHandle *scene, const ElementHandle *element,
                                         const char *tag, int32_t size, SaaBoolean *swapped, void *data);
/* Stores a copy of the record, replacing any record of the same tag.
 * flags: 0. */
SAA_API SaaStatus SAA_elementSetUserData(const SceneHandle *scene, const ElementHandle *element,
                                         const char *tag, int32_t size, int32_t flags, const void *data);
SAA_API SaaStatus SAA_elementDestroyUserData(const SceneHandle *scene, const ElementHandle *element,
                                             const char *tag);

/* Destroy callbacks. event: 0 (destruction). The same five values remove it. */
SAA_API SaaStatus SAA_elementAddCallback(const SceneHandle *scene, const ElementHandle *element, int32_t event,
                                         CustomContext context, SaaElementCallback callback, void *userData);
SAA_API SaaStatus SAA_elementRemoveCallback(const SceneHandle *scene, const ElementHandle *element,
                                            int32_t event, CustomContext context, SaaElementCallback callback,
                                            void *userData);

/* ------------------------------------------------------------------------ */
/* Models: type, hierarchy, transformations                                 */
/* ------------------------------------------------------------------------ */

SAA_API SaaStatus SAA_modelGetType(const SceneHandle *scene, const ElementHandle *model, int32_t *type);
SAA_API SaaStatus SAA_modelGetAlgorithm(const SceneHandle *scene, const ElementHandle *model, int32_t *algorithm);
/* *deformed is nonzero when an effect deforms the model's evaluated
 * geometry; *animated when its base geometry is animated. */
SAA_API SaaStatus SAA_modelIsDeformed(const SceneHandle *scene, const ElementHandle *model,
                                      SaaBoolean *deformed, SaaBoolean *animated);
/* Creates a root null at the identity transformation. */
SAA_API SaaStatus SAA_nullCreate(const SceneHandle *scene, ElementHandle *null);
/* The root of the model's hierarchy (the model itself when it is a root). */
SAA_API SaaStatus SAA_modelGetRoot(const SceneHandle *scene, const ElementHandle *model, ElementHandle *root);
/* The parent; statusNotFound for a root. */
SAA_API SaaStatus SAA_modelGetParent(const SceneHandle *scene, const ElementHandle *model, ElementHandle *parent);
/* Reparents the model, keeping its global transformation. */
SAA_API SaaStatus SAA_modelSetParent(const SceneHandle *scene, const ElementHandle *model,
                                     const ElementHandle *parent);
/* Destroys the model and all its descendants, running their destroy
 * callbacks. */
SAA_API SaaStatus SAA_modelDestroyBranch(const SceneHandle *scene, const ElementHandle *model);
SAA_API SaaStatus SAA_modelSetNodeVisibility(const SceneHandle *scene, const ElementHandle *model,
                                             SaaBoolean visible);

/* selector: SAA_MATRIX_LOCAL or SAA_MATRIX_GLOBAL. */
SAA_API SaaStatus SAA_modelGetMatrix(const SceneHandle *scene, const ElementHandle *model, int32_t selector,
                                     SaaMatrix matrix);
/* Matrix that takes the model's vertex positions to world space. */
SAA_API SaaStatus SAA_modelGetDeformationMatrix(const SceneHandle *scene, const ElementHandle *model,
                                                SaaMatrix matrix);

/* Scaling, rotation (degrees, X then Y then Z) and translation.
 * Get selector: SAA_MATRIX_LOCAL or SAA_MATRIX_GLOBAL.
 * Set (scene, model, local, key, propagate, x, y, z): local 1 gives the
 * values relative to the parent (0 as global values); key 1 also sets an
 * animation key at the current frame; propagate 1 re-applies the
 * constraints that follow the model at once. */
SAA_API SaaStatus SAA_modelGetScaling(const SceneHandle *scene, const ElementHandle *model, int32_t selector,
                                      float *x, float *y, float *z);
SAA_API SaaStatus SAA_modelGetRotation(const SceneHandle *scene, const ElementHandle *model, int32_t selector,
                                       float *x, float *y, float *z);
SAA_API SaaStatus SAA_modelGetTranslation(const SceneHandle *scene, const ElementHandle *model, int32_t selector,
                                          float *x, float *y, float *z);
SAA_API SaaStatus SAA_modelSetScaling(const SceneHandle *scene, const ElementHandle *model, int32_t local,
                                      int32_t key, int32_t propagate, float x, float y, float z);
SAA_API SaaStatus SAA_modelSetRotation(const SceneHandle *scene, const ElementHandle *model, int32_t local,
                                       int32_t key, int32_t propagate, float x, float y, float z);
SAA_API SaaStatus SAA_modelSetTranslation(const SceneHandle *scene, const ElementHandle *model, int32_t local,
                                          int32_t key, int32_t propagate, float x, float y, float z);
/* Multiplies the local scaling by (x, y, z). */
SAA_API SaaStatus SAA_modelAddScaling(const SceneHandle *scene, const ElementHandle *model, int32_t local,
                                      int32_t key, float x, float y, float z);
/* Adds (x, y, z) degrees to the local rotation. */
SAA_API SaaStatus SAA_modelAddRotation(const SceneHandle *scene, const ElementHandle *model, int32_t local,
                                       int32_t key, int32_t propagate, float x, float y, float z);

/* ------------------------------------------------------------------------ */
/* Vertices, tags, clusters, meshes, Bezier handles                         */
/* ------------------------------------------------------------------------ */

/* Control vertices of curves and surfaces, points of meshes. */
SAA_API SaaStatus SAA_modelGetNbVertices(const SceneHandle *scene, const ElementHandle *model, int32_t *count);
/* geometry: SAA_GEOMETRY_BASE or SAA_GEOMETRY_EVALUATED; vertices
 * [start, start + count) in the model's own space. */
SAA_API SaaStatus SAA_modelGetVertices(const SceneHandle *scene, const ElementHandle *model, int32_t geometry,
                                       int32_t start, int32_t count, SaaPoint *vertices);
SAA_API SaaStatus SAA_modelSetVertices(const SceneHandle *scene, const ElementHandle *model, int32_t geometry,
                                       int32_t start, int32_t count, const SaaPoint *vertices);
/* One flag per vertex, count = the model's vertex count. */
SAA_API SaaStatus SAA_modelGetVerticesTagged(const SceneHandle *scene, const ElementHandle *model, int32_t count,
                                             SaaBoolean *tagged);
/* Empties *cluster (identity -1) when the model has no current cluster. */
SAA_API SaaStatus SAA_modelGetCurrentCluster(const SceneHandle *scene, const ElementHandle *model,
                                             ElementHandle *cluster);
SAA_API SaaStatus SAA_modelGetNbClusterVertices(const SceneHandle *scene, const ElementHandle *cluster,
                                                int32_t *count);
SAA_API SaaStatus SAA_modelGetClusterVertexIndices(const SceneHandle *scene, const ElementHandle *cluster,
                                                   int32_t count, int32_t *indices);
/* Drops the triangulation cached for the model's display. */
SAA_API SaaStatus SAA_modelClearTriangles(const SceneHandle *scene, const ElementHandle *model);

/* 0 normals computed by the host, 1 flat, SAA_NORMALS_USER set by hand. */
SAA_API SaaStatus SAA_meshGetNormalsFlag(const SceneHandle *scene, const ElementHandle *mesh, int32_t *flag);
SAA_API SaaStatus SAA_meshComputeNormals(const SceneHandle *scene, const ElementHandle *mesh, int32_t geometry,
                                         int32_t start);

/* Two handles per vertex (in, out): handles [2 * start, 2 * (start + count)). */
SAA_API SaaStatus SAA_bezierCurveGetHandles(const SceneHandle *scene, const ElementHandle *spline,
                                            int32_t geometry, int32_t start, int32_t count, SaaPoint *handles);
SAA_API SaaStatus SAA_bezierCurveSetHandles(const SceneHandle *scene, const ElementHandle *spline,
                                            int32_t geometry, int32_t start, int32_t count,
                                            const SaaPoint *handles);

/* ------------------------------------------------------------------------ */
/* Curves and surfaces                                                      */
/* ------------------------------------------------------------------------ */

SAA_API SaaStatus SAA_curveGetClosed(const SceneHandle *scene, const ElementHandle *curve, SaaBoolean *closed);
SAA_API SaaStatus SAA_splineGetType(const SceneHandle *scene, const ElementHandle *spline, int32_t *type);
/* Display step: samples drawn per span. */
SAA_API SaaStatus SAA_splineGetStep(const SceneHandle *scene, const ElementHandle *spline, int32_t *step);
SAA_API SaaStatus SAA_nurbsCurveGetStep(const SceneHandle *scene, const ElementHandle *curve, int32_t *step);
SAA_API SaaStatus SAA_nurbsCurveGetDegree(const SceneHandle *scene, const ElementHandle *curve, int32_t *degree);
/* Open curve of degree d with n vertices: n + d - 1 knots (the textbook
 * vector without its two outermost knots); the domain is
 * [knot[d - 1], knot[count - d]]. Closed curve: n + 1 knots, the domain is
 * [knot[0], knot[n]]. */
SAA_API SaaStatus SAA_nurbsCurveGetNbKnots(const SceneHandle *scene, const ElementHandle *curve, int32_t *count);
SAA_API SaaStatus SAA_nurbsCurveGetKnots(const SceneHandle *scene, const ElementHandle *curve, int32_t geometry,
                                         int32_t start, int32_t count, double *knots);
/* Position (w = 1) and first derivative (w = 0) at parameter u, in the
 * curve's own space. geometry: as for vertices; space: 0. Spline
 * parameters run over [0, spans]; NURBS parameters over the knot domain. */
SAA_API SaaStatus SAA_curveEvalPosition(const SceneHandle *scene, const ElementHandle *curve, int32_t geometry,
                                        int32_t space, double u, SaaPoint *position);
SAA_API SaaStatus SAA_curveEvalTangent(const SceneHandle *scene, const ElementHandle *curve, int32_t geometry,
                                       int32_t space, double u, SaaPoint *tangent);

SAA_API SaaStatus SAA_nurbsSurfaceGetStep(const SceneHandle *scene, const ElementHandle *surface, int32_t *uStep,
                                          int32_t *vStep);
SAA_API SaaStatus SAA_nurbsSurfaceSetStep(const SceneHandle *scene, const ElementHandle *surface, int32_t uStep,
                                          int32_t vStep);
/* Replaces degrees (U, V), closure (U, V), grid size (U, V) and control
 * points (U fastest). pointForm: 2, positions not multiplied by the weight
 * in w. The knots keep their counts' convention (see curves) and are set
 * next with SAA_nurbsSurfaceSetKnots. geometry, start: 0, 0. */
SAA_API SaaStatus SAA_nurbsSurfaceEditExtended(const SceneHandle *scene, const ElementHandle *surface,
                                               int32_t geometry, int32_t start, const int32_t degrees[2],
                                               int32_t pointForm, const SaaBoolean closed[2],
                                               const int32_t counts[2], const SaaPoint *points);
SAA_API SaaStatus SAA_nurbsSurfaceSetKnots(const SceneHandle *scene, const ElementHandle *surface,
                                           int32_t geometry, int32_t start, int32_t uCount, int32_t vCount,
                                           const double *uKnots, const double *vKnots);

/* ------------------------------------------------------------------------ */
/* Matrix helpers                                                           */
/* ------------------------------------------------------------------------ */

/* result = inverse(matrix); fails on a singular matrix. result may not be
 * matrix. */
SAA_API SaaStatus SAA_matrixInvert(const SaaMatrix matrix, SaaMatrix result);
/* Right-handed rotation by angle degrees about axis (x, y, z, 1) for row
 * vectors. */
SAA_API SaaStatus SAA_matrixCreateAxisRotation(float angle, const float axis[4], SaaMatrix result);
/* result = S * R * T, R = Rx * Ry * Rz (degrees), the fourth values unused. */
SAA_API SaaStatus SAA_matrixCreateTransformations(const float scaling[4], const float rotation[4],
                                                  const float translation[4], SaaMatrix result);
/* Splits a matrix built as above into its scaling, rotation and
 * translation. */
SAA_API SaaStatus SAA_matrixGetTransformations(const SaaMatrix matrix, float scaling[4], float rotation[4],
                                               float translation[4]);

/* ------------------------------------------------------------------------ */
/* Relations (constraints)                                                  */
/* ------------------------------------------------------------------------ */

/* Creates a relation of relationType in which the passive elements follow
 * the active ones (constraints: the passive object follows the active null). */
SAA_API SaaStatus SAA_relationCreate(const SceneHandle *scene, int32_t nbActive, const ElementHandle *active,
                                     int32_t nbPassive, const ElementHandle *passive, int32_t relationType,
                                     int32_t options);
/* *active nonzero switches the relation on. */
SAA_API SaaStatus SAA_relationSetActive(const SceneHandle *scene, int32_t nbActive, const ElementHandle *active,
                                        int32_t nbPassive, const ElementHandle *passive, int32_t relationType,
                                        const int32_t *isActive);
/* Counts the elements on the other side of the element's relations of the
 * type. side 1: the element is active (count the passive ones). *cookie
 * identifies the answer for SAA_relationGetElementsExtended. */
SAA_API SaaStatus SAA_relationGetNbElementsExtended(const SceneHandle *scene, const ElementHandle *element,
                                                    int32_t side, int32_t relationType, int32_t reserved1,
                                                    int32_t reserved2, int32_t *cookie, int32_t *count);
SAA_API SaaStatus SAA_relationGetElementsExtended(const SceneHandle *scene, const ElementHandle *element,
                                                  int32_t relationType, int32_t reserved1, int32_t reserved2,
                                                  int32_t cookie, int32_t count, ElementHandle *elements);

/* ------------------------------------------------------------------------ */
/* Custom effects: contexts, arguments, results, values, operator curves    */
/* ------------------------------------------------------------------------ */

SAA_API SaaStatus SAA_customContextGetIcon(CustomContext context, ElementHandle *icon);
SAA_API SaaStatus SAA_customContextGetInstanceData(CustomContext context, void **data);
SAA_API SaaStatus SAA_customContextSetInstanceData(CustomContext context, void *data);
/* *state nonzero: the effect instance was restored from a saved scene. */
SAA_API SaaStatus SAA_customContextGetState(CustomContext context, int32_t *state);

/* Arguments: three slots; slot 0 is the icon, slot 1 the element given by
 * SAA_customContextAddArgument (context, 1, element), slot 2 empty. */
SAA_API SaaStatus SAA_customContextAddArgument(CustomContext context, int32_t slot, const ElementHandle *element);
SAA_API SaaStatus SAA_customContextGetArguments(CustomContext context, int32_t count, ElementHandle *arguments);

/* Results: three ordered lists (0, 1, 2). A result index numbers list 0,
 * then list 1, then list 2 as one sequence. At each evaluation the host calls
 * Update once per result index: first for the effect's own result, the head
 * of list 1 (the index equal to the length of list 0), then for every other
 * index in increasing order. */
SAA_API SaaStatus SAA_customContextAddResult(CustomContext context, int32_t list, const ElementHandle *element);
SAA_API SaaStatus SAA_customContextRemoveResult(CustomContext context, int32_t list, int32_t position);
SAA_API SaaStatus SAA_customContextReplaceResult(CustomContext context, int32_t list, int32_t position,
                                                 const ElementHandle *element);
/* counts[i] = length of list i for i < nbLists. */
SAA_API SaaStatus SAA_customContextGetResultOccurrences(CustomContext context, int32_t nbLists, int32_t *counts);
/* The first count results in result-index order. */
SAA_API SaaStatus SAA_customContextGetResults(CustomContext context, int32_t count, ElementHandle *results);
/* Total number of results of the three lists. */
SAA_API SaaStatus SAA_customContextGetNbResults(CustomContext context, int32_t *count);
/* The result index of the Update call in progress. */
SAA_API SaaStatus SAA_customContextGetCurrentResultIndex(CustomContext context, int32_t *index);

/* Custom values, by name; statusNotFound for an unknown name,
 * statusWrongType for a value of another type. */
SAA_API SaaStatus SAA_customContextGetCustomValueList(CustomContext context, CustomValueList *list);
SAA_API SaaStatus SAA_cusvalGetStateValue(const CustomValueList *list, const char *name, SaaBoolean *value);
SAA_API SaaStatus SAA_cusvalGetFloatValue(const CustomValueList *list, const char *name, float *value);
SAA_API SaaStatus SAA_cusvalGetStringValue(const CustomValueList *list, const char *name, int32_t maxLength,
                                           char *value);

/* The custom operator's function curves. */
SAA_API SaaStatus SAA_cusOperatorAddFcurveCallback(int32_t reserved1, int32_t reserved2, const char *curveName,
                                                   CustomContext context, SaaFcurveCallback callback,
                                                   void *userData);
SAA_API SaaStatus SAA_cusOperatorFcurveGet(const SceneHandle *scene, const ElementHandle *icon,
                                           const char *curveName, ElementHandle *fcurve);
/* Value of the curve at time (seconds). */
SAA_API SaaStatus SAA_fcurveEval(const SceneHandle *scene, const ElementHandle *fcurve, double time, float *value);
/* interpolation: SAA_INTERPOLATION_CONSTANT, _LINEAR or _SPLINE. */
SAA_API SaaStatus SAA_fcurveSetInterpolation(const SceneHandle *scene, const ElementHandle *fcurve,
                                             int32_t interpolation);

/* ------------------------------------------------------------------------ */
/* Dialog items of the context's dialog, by item number                     */
/* ------------------------------------------------------------------------ */

SAA_API SaaStatus SAA_dialogitemGetStateValue(CustomContext context, int32_t item, SaaBoolean *value);
/* Setting a radio item on sets the other items of its group off. */
SAA_API SaaStatus SAA_dialogitemSetStateValue(CustomContext context, int32_t item, SaaBoolean value);
SAA_API SaaStatus SAA_dialogitemGetFloatValue(CustomContext context, int32_t item, float *value);
SAA_API SaaStatus SAA_dialogitemSetFloatValue(CustomContext context, int32_t item, float value);
SAA_API SaaStatus SAA_dialogitemGetStringValue(CustomContext context, int32_t item, int32_t maxLength, char *value);
SAA_API SaaStatus SAA_dialogitemSetStringValue(CustomContext context, int32_t item, const char *value);
SAA_API SaaStatus SAA_dialogitemGetEnabled(CustomContext context, int32_t item, SaaBoolean *enabled);
SAA_API SaaStatus SAA_dialogitemSetEnabled(CustomContext context, int32_t item, SaaBoolean enabled);
SAA_API SaaStatus SAA_dialogitemAddCallback(CustomContext context, int32_t item, SaaDialogCallback callback,
                                            void *userData);

/* ------------------------------------------------------------------------ */
/* Update list: the elements the host re-evaluates and their relations      */
/* ------------------------------------------------------------------------ */

/* Captures the host's update list; statusNoUpdateList when there is none. */
SAA_API SaaStatus SAA_updatelistGet(const SceneHandle *scene);
SAA_API SaaStatus SAA_updatelistGetNbElements(const SceneHandle *scene, int32_t *count);
SAA_API SaaStatus SAA_updatelistGetElements(const SceneHandle *scene, int32_t count, ElementHandle *elements);
SAA_API SaaStatus SAA_updatelistGetRelations(const SceneHandle *scene, int32_t count, int32_t *relationIds);
SAA_API SaaStatus SAA_updatelistGetNbActiveElements(const SceneHandle *scene, int32_t count, int32_t *activeCounts);
/* activeCounts as returned above; elements of element 0 first. */
SAA_API SaaStatus SAA_updatelistGetActiveElements(const SceneHandle *scene, int32_t count,
                                                  const int32_t *activeCounts, ElementHandle *activeElements);
SAA_API SaaStatus SAA_updatelistClear(const SceneHandle *scene);

#ifdef __cplusplus
}
#endif

#endif /* PLOVENSTRAND_SAA_SDK_H */
