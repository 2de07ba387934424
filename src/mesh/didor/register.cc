// Registration of the providers of the shared model.
#include "mesh/didor/register.h"

#include <memory>

#include "mesh/didor/singularity.h"
#include "mesh/macro/registry.h"

namespace mesh::didor {

void RegisterModel() { macro::Provide<Singularity>(std::make_shared<NopSingularity>()); }

}  // namespace mesh::didor
