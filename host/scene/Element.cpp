/*
 * Turns an element kind into its SDK chapter number, with 0 for a value outside the enumeration.
 */
#include "Element.h"

namespace saahost {

int32_t chapterOf(ElementKind kind) {
    switch (kind) {
    case ElementKind::Model: return kChapterModel;
    case ElementKind::Cluster: return kChapterCluster;
    case ElementKind::FunctionCurve: return kChapterFunctionCurve;
    }
    return 0;
}

}  // namespace saahost
