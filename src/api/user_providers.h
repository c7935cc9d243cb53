#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/model_parameters.h"
#include "base/context.h"

// The providers of the user configuration file, for a front end's provider form.
namespace zelvane::api {

struct CoreUserProviderConfig : CoreModelParameters {
  std::string provider_brand;
  std::optional<std::string> provider_protocol;
  std::string provider_id;
  std::optional<std::string> model_id;
  std::string model_name;
  std::string base_url;
  std::string api_key;
  std::optional<std::string> provider_desc;
  std::optional<std::string> modalities_input;
  std::optional<std::string> modalities_output;

  static constexpr std::string_view NAME = "CoreUserProviderConfig";
  static constexpr auto fields() {
    using Self = CoreUserProviderConfig;
    return std::tuple_cat(
        std::tuple{field("providerBrand", &Self::provider_brand),
                   field("providerProtocol", &Self::provider_protocol),
                   field("providerId", &Self::provider_id), field("modelId", &Self::model_id),
                   field("modelName", &Self::model_name), field("baseUrl", &Self::base_url),
                   field("apiKey", &Self::api_key), field("providerDesc", &Self::provider_desc)},
        CoreModelParameters::fields(),
        std::tuple{field("modalitiesInput", &Self::modalities_input),
                   field("modalitiesOutput", &Self::modalities_output)});
  }
};

// The stored entries, completed from the catalogs. The keys are not masked, so that the form can
// save them again. A value of the wrong type counts as missing here, so that the form can repair a
// file which the configuration refuses.
Result<std::vector<CoreUserProviderConfig>> load_user_providers(const Context& context);

// Adds or replaces entries, and never removes one that `records` does not name.
Result<void> save_user_providers(const std::vector<CoreUserProviderConfig>& records,
                                 const Context& context);

// Refuses to delete the default model.
Result<void> delete_user_provider(const std::string& provider_id, const std::string& model_name,
                                  const Context& context);

}  // namespace zelvane::api
