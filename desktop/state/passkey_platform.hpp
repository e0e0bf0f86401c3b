// What a passkey ceremony needs of the program around it: the main thread it starts on,
// the authenticator that performs it, and the addresses of the cloud services the
// program talks to, whose domains are the only relying parties it acts for. Start-up
// installs the platform's main thread and authenticator once, before commands run; until
// then no ceremony can start.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/os/main_thread.hpp"
#include "desktop/os/passkey_authenticator.hpp"

namespace corvane::desktop::passkey {

class PasskeyPlatform {
public:
    explicit PasskeyPlatform(std::function<std::vector<std::string>()> service_urls)
        : service_urls_(std::move(service_urls)) {}
    PasskeyPlatform(const PasskeyPlatform&) = delete;
    PasskeyPlatform& operator=(const PasskeyPlatform&) = delete;

    void install(std::shared_ptr<os::MainThread> main_thread,
                 std::shared_ptr<os::PasskeyAuthenticator> authenticator) {
        std::lock_guard lock(mutex_);
        main_thread_ = std::move(main_thread);
        authenticator_ = std::move(authenticator);
    }
    // Null until installed.
    std::shared_ptr<os::MainThread> main_thread() const {
        std::lock_guard lock(mutex_);
        return main_thread_;
    }
    std::shared_ptr<os::PasskeyAuthenticator> authenticator() const {
        std::lock_guard lock(mutex_);
        return authenticator_;
    }
    std::vector<std::string> service_urls() const {
        std::vector<std::string> urls = service_urls_();
        std::lock_guard lock(mutex_);
        urls.insert(urls.end(), extra_urls_.begin(), extra_urls_.end());
        return urls;
    }
    // Tests reach their service on 127.0.0.1, which can be no relying party: this adds
    // the https address of the domain that service names, as if the program talked to it.
    void add_service_url_for_testing(std::string url) {
        std::lock_guard lock(mutex_);
        extra_urls_.push_back(std::move(url));
    }

private:
    const std::function<std::vector<std::string>()> service_urls_;
    mutable std::mutex mutex_;  // guards the three below only
    std::shared_ptr<os::MainThread> main_thread_;
    std::shared_ptr<os::PasskeyAuthenticator> authenticator_;
    std::vector<std::string> extra_urls_;
};

}  // namespace corvane::desktop::passkey
