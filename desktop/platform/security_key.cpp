/*
 * Runs passkey registrations and assertions on a USB security key. start() gives each Ceremony a
 * detached thread, where perform() picks a key, learns how it verifies its user, asks for a PIN if
 * needed and for a touch, then makes the blocking libfido2 call. The dialog lives on the main
 * thread: the worker posts jobs there and waits, and the dialog's callbacks answer through fields
 * guarded by one mutex. Cancelling sets a flag and tells the key to give up; the worker checks the
 * flag after its waits. The reply is called on the worker thread.
 */
#include "desktop/platform/security_key.hpp"

#include <fido.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

namespace corvane::desktop::platform {

namespace {

using Bytes = std::vector<std::uint8_t>;

// More keys than anyone plugs in at once; the first that speaks FIDO2 is used.
constexpr std::size_t kMaxDevices = 16;

void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { fido_init(0); });
}

// Owns the array libfido2 fills in. It is freed with the size it was allocated with, not with the
// number of keys found.
struct DeviceInfoList {
    fido_dev_info_t* list = fido_dev_info_new(kMaxDevices);
    ~DeviceInfoList() { fido_dev_info_free(&list, kMaxDevices); }
};

// The security keys plugged in now (their paths).
std::vector<std::string> key_paths() {
    init_library();
    DeviceInfoList infos;
    std::size_t found = 0;
    if (infos.list == nullptr ||
        fido_dev_info_manifest(infos.list, kMaxDevices, &found) != FIDO_OK) {
        return {};
    }
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < found; ++i) {
        if (const char* path = fido_dev_info_path(fido_dev_info_ptr(infos.list, i))) {
            paths.emplace_back(path);
        }
    }
    return paths;
}

// Owns a libfido2 device handle. `open` records whether it must be closed before it is freed; a
// copy would close and free the same handle twice.
struct Device {
    fido_dev_t* dev = nullptr;
    bool open = false;
    Device() : dev(fido_dev_new()) {}
    ~Device() {
        if (open) fido_dev_close(dev);
        fido_dev_free(&dev);
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
};

// libfido2 hands out pointers into its own objects, so results are copied before those are freed.
// A field the key left out, a null pointer, becomes an empty vector.
Bytes copy_bytes(const unsigned char* data, std::size_t length) {
    return data == nullptr ? Bytes{} : Bytes(data, data + length);
}

// One ceremony: the worker thread talks to the key, the main thread shows the dialog and
// may cancel. Whatever both touch is under the mutex.
class Ceremony : public std::enable_shared_from_this<Ceremony> {
public:
    Ceremony(std::shared_ptr<os::MainThread> main_thread, SecurityKeyPrompts prompts,
             os::PasskeyRequest request, std::function<void(os::PasskeyOutcome)> reply)
        : main_thread_(std::move(main_thread)),
          prompts_(std::move(prompts)),
          request_(std::move(request)),
          reply_(std::move(reply)) {}

    // perform() returns nothing only when the program cancelled. Closing the dialog is posted
    // because prompt_ belongs to the main thread, and the job's reference keeps the ceremony alive
    // until then. Destroying the dialog also drops its callbacks, which hold references back to
    // this ceremony.
    void run() {
        std::optional<os::PasskeyOutcome> outcome = perform();
        post([self = shared_from_this()] {
            if (self->prompt_) self->prompt_->close();
            self->prompt_.reset();
        });
        std::function<void(os::PasskeyOutcome)> reply;
        {
            // Checked and taken under the lock, so a cancel that got in first wins. The reply is
            // called after the lock is released, so however long it takes, it does not block
            // stop().
            std::lock_guard lock(mutex_);
            // A ceremony the program cancelled answers nobody.
            if (!stopped_) reply = std::move(reply_);
        }
        if (reply && outcome) reply(std::move(*outcome));
    }

    // Main thread: the program no longer wants the answer; the dialog goes at once.
    void cancel() {
        // The flag is set before the dialog goes: a show() job still queued then finds the
        // ceremony ending and does not make a new one.
        stop(false);
        if (prompt_) prompt_->close();
        prompt_.reset();
    }

private:
    // Sets the ceremony stopping: the key is told to give up, a PIN still asked for is
    // answered with none. `by_user` when the user cancelled in the dialog.
    void stop(bool by_user) {
        // Held while the key is told to cancel. perform() needs the same lock to clear device_, so
        // the device cannot be closed in the middle of this.
        std::lock_guard lock(mutex_);
        if (by_user) {
            declined_ = true;
        } else {
            stopped_ = true;
        }
        // Only the cancel packet is written to the key; the worker's blocked read of the
        // same device touches nothing this changes, and the device stays open until the
        // worker has returned from the call.
        if (device_ != nullptr)
            (void)fido_dev_cancel(device_);  // the worker then reads the key's refusal
        pin_answered_ = true;
        changed_.notify_all();
    }

    // Call with mutex_ held. Neither flag is ever set back, so once true it stays true.
    bool ending() const { return stopped_ || declined_; }

    void post(std::function<void()> job) {
        (void)main_thread_->post(std::move(job));  // an ended main loop shows no dialog
    }

    enum class Shown { Yes, NoWindow, Ending };

    // Shows the dialog, made on first use, unless the ceremony is ending or there is no
    // main window to show it over.
    Shown show(std::function<void(SecurityKeyPrompt&)> ask) {
        // Blocks until the job has run, so show() is for the worker only: a call on the main
        // thread could wait for a job that only that thread can run.
        auto shown = std::make_shared<std::promise<Shown>>();
        auto result = shown->get_future();
        post([self = shared_from_this(), ask = std::move(ask), shown] {
            {
                // Released before `ask` runs, because the dialog's callbacks take the same mutex.
                std::lock_guard lock(self->mutex_);
                if (self->ending()) return shown->set_value(Shown::Ending);
            }
            if (!self->prompt_) self->prompt_ = self->prompts_();
            if (!self->prompt_) return shown->set_value(Shown::NoWindow);
            ask(*self->prompt_);
            shown->set_value(Shown::Yes);
        });
        // A main loop that has ended drops the job, and the promise with it.
        try {
            return result.get();
        } catch (const std::future_error&) {
            return Shown::NoWindow;
        }
    }

    // The PIN the user typed; otherwise why there is none.
    std::variant<common::SecretString, Shown> ask_pin(bool retry) {
        {
            // The last round's answer is cleared before the dialog is shown; done afterwards, this
            // could wipe out an answer already given.
            std::lock_guard lock(mutex_);
            pin_answered_ = false;
            pin_.reset();
        }
        const Shown shown = show([self = shared_from_this(), retry](SecurityKeyPrompt& prompt) {
            prompt.ask_pin(retry, [self](std::optional<common::SecretString> pin) {
                std::lock_guard lock(self->mutex_);
                if (!pin) self->declined_ = true;
                self->pin_ = std::move(pin);
                self->pin_answered_ = true;
                self->changed_.notify_all();
            });
        });
        if (shown != Shown::Yes) return shown;
        std::unique_lock lock(mutex_);
        // Woken by an answer or by stop(). Testing ending() as well covers a cancel that came
        // before the wait began. A cancelled dialog gives no PIN and sets declined_, so it too
        // leads to Ending.
        changed_.wait(lock, [&] { return pin_answered_ || ending(); });
        if (ending() || !pin_) return Shown::Ending;
        return std::move(*std::exchange(pin_, std::nullopt));
    }

    std::optional<os::PasskeyOutcome> perform() {
        // key_paths() initialises libfido2, so it comes before Device makes its handle.
        const std::vector<std::string> paths = key_paths();
        Device device;
        // A key that opens but does not speak FIDO2 is closed again and the next is tried on the
        // same handle. device.open is set only for the key that is kept, so the destructor does
        // not close one already closed here.
        for (const std::string& path : paths) {
            if (device.dev == nullptr) break;
            if (fido_dev_open(device.dev, path.c_str()) == FIDO_OK) {
                if (fido_dev_is_fido2(device.dev)) {
                    device.open = true;
                    break;
                }
                fido_dev_close(device.dev);
            }
        }
        if (!device.open) return os::PasskeyFailure::Unavailable;

        fido_cbor_info_t* info = fido_cbor_info_new();
        UserVerification verification = UserVerification::None;
        if (info != nullptr && fido_dev_get_cbor_info(device.dev, info) == FIDO_OK) {
            const std::size_t count = fido_cbor_info_options_len(info);
            verification = user_verification(
                std::span<const char* const>(fido_cbor_info_options_name_ptr(info), count),
                std::span<const bool>(fido_cbor_info_options_value_ptr(info), count));
        }
        fido_cbor_info_free(&info);
        if (verification == UserVerification::None) return os::PasskeyFailure::Unavailable;

        bool retry = false;
        // Each round asks for a PIN if the key needs one, then for a touch. Only a wrong PIN
        // starts another round, with `retry` set for the dialog; the key limits the tries itself
        // and then reports its PIN blocked, which ends the loop.
        for (;;) {
            std::optional<common::SecretString> pin;
            if (verification == UserVerification::Pin) {
                auto typed = ask_pin(retry);
                if (const Shown* none = std::get_if<Shown>(&typed)) {
                    if (*none == Shown::NoWindow) return os::PasskeyFailure::Unavailable;
                    return ended_outcome();
                }
                pin = std::move(std::get<common::SecretString>(typed));
            }
            const Shown shown = show([self = shared_from_this()](SecurityKeyPrompt& prompt) {
                prompt.ask_touch([self] { self->stop(true); });
            });
            if (shown == Shown::NoWindow) return os::PasskeyFailure::Unavailable;
            {
                // Shown::Ending needs no test above, as the flags behind it are still set here.
                // device_ is published under the same lock as the check: a cancel either came
                // before and ends the ceremony, or comes later and finds the device to tell.
                std::lock_guard lock(mutex_);
                if (ending()) return ended_outcome_locked();
                device_ = device.dev;
            }
            const char* pin_text = pin ? pin->data() : nullptr;
            std::optional<os::PasskeyOutcome> outcome;
            int status = FIDO_ERR_INTERNAL;
            if (request_.assertion) {
                status = assert_with(device.dev, pin_text, verification, outcome);
            } else {
                status = register_with(device.dev, pin_text, verification, outcome);
            }
            {
                // device_ is cleared before anything can return, as Device closes the handle on
                // the way out. The flags are looked at before the status, so a success that
                // arrives after a cancel is dropped.
                std::lock_guard lock(mutex_);
                device_ = nullptr;
                if (ending()) return ended_outcome_locked();
            }
            // FIDO_OK without an outcome, from a reply with a part missing, falls through to
            // Unavailable.
            if (status == FIDO_OK && outcome) return outcome;
            if (status == FIDO_ERR_PIN_INVALID) {
                retry = true;
                continue;
            }
            // The key's own refusals of the user's part; everything else (blocked PIN, no
            // matching credential, an excluded one, a device error) means it cannot be done.
            if (status == FIDO_ERR_OPERATION_DENIED || status == FIDO_ERR_KEEPALIVE_CANCEL ||
                status == FIDO_ERR_ACTION_TIMEOUT || status == FIDO_ERR_USER_ACTION_TIMEOUT) {
                return os::PasskeyFailure::Declined;
            }
            return os::PasskeyFailure::Unavailable;
        }
    }

    // A ceremony the program stopped answers nothing; one the user stopped, that they
    // declined.
    std::optional<os::PasskeyOutcome> ended_outcome_locked() const {
        if (stopped_) return std::nullopt;
        return os::PasskeyFailure::Declined;
    }
    std::optional<os::PasskeyOutcome> ended_outcome() {
        std::lock_guard lock(mutex_);
        return ended_outcome_locked();
    }

    // Each step runs only while status is FIDO_OK, so the first failure is the one returned and
    // the free at the end is still reached. request_.user must be set for a registration.
    // `outcome` is filled only from a complete reply.
    int register_with(fido_dev_t* dev, const char* pin, UserVerification verification,
                      std::optional<os::PasskeyOutcome>& outcome) {
        fido_cred_t* cred = fido_cred_new();
        if (cred == nullptr) return FIDO_ERR_INTERNAL;
        const os::PasskeyUser& user = *request_.user;
        int status = fido_cred_set_type(cred, COSE_ES256);
        if (status == FIDO_OK) {
            status = fido_cred_set_clientdata_hash(cred, request_.client_data_hash.data(),
                                                   request_.client_data_hash.size());
        }
        if (status == FIDO_OK) {
            status = fido_cred_set_rp(cred, request_.rp_id.c_str(), request_.rp_id.c_str());
        }
        if (status == FIDO_OK) {
            status = fido_cred_set_user(cred, user.id.data(), user.id.size(), user.name.c_str(),
                                        user.display_name.c_str(), nullptr);
        }
        // Used here as an exclude list: a key that already holds one of these refuses to make
        // another.
        for (const Bytes& id : request_.credentials) {
            if (status == FIDO_OK) status = fido_cred_exclude(cred, id.data(), id.size());
        }
        // Set only where the key verifies users itself; otherwise the PIN passed with the request
        // does that.
        if (status == FIDO_OK && verification == UserVerification::BuiltIn) {
            status = fido_cred_set_uv(cred, FIDO_OPT_TRUE);
        }
        if (status == FIDO_OK) status = fido_dev_make_cred(dev, cred, pin);
        if (status == FIDO_OK) {
            Bytes id = copy_bytes(fido_cred_id_ptr(cred), fido_cred_id_len(cred));
            Bytes data =
                copy_bytes(fido_cred_authdata_raw_ptr(cred), fido_cred_authdata_raw_len(cred));
            if (!id.empty() && !data.empty()) {
                outcome = os::PasskeyRegistration{.credential_id = std::move(id),
                                                  .authenticator_data = std::move(data),
                                                  .transports = {"usb"}};
            }
        }
        fido_cred_free(&cred);
        return status;
    }

    // The same chain of steps as register_with, but here request_.credentials lists what the key
    // may sign with. Only the first assertion in the reply is used.
    int assert_with(fido_dev_t* dev, const char* pin, UserVerification verification,
                    std::optional<os::PasskeyOutcome>& outcome) {
        fido_assert_t* assertion = fido_assert_new();
        if (assertion == nullptr) return FIDO_ERR_INTERNAL;
        int status = fido_assert_set_rp(assertion, request_.rp_id.c_str());
        if (status == FIDO_OK) {
            status = fido_assert_set_clientdata_hash(assertion, request_.client_data_hash.data(),
                                                     request_.client_data_hash.size());
        }
        for (const Bytes& id : request_.credentials) {
            if (status == FIDO_OK) status = fido_assert_allow_cred(assertion, id.data(), id.size());
        }
        if (status == FIDO_OK && verification == UserVerification::BuiltIn) {
            status = fido_assert_set_uv(assertion, FIDO_OPT_TRUE);
        }
        if (status == FIDO_OK) status = fido_dev_get_assert(dev, assertion, pin);
        if (status == FIDO_OK && fido_assert_count(assertion) > 0) {
            Bytes id =
                copy_bytes(fido_assert_id_ptr(assertion, 0), fido_assert_id_len(assertion, 0));
            // A key may leave the credential out when only one was allowed.
            if (id.empty() && request_.credentials.size() == 1) id = request_.credentials.front();
            // Wrapping that does not decode leaves `outcome` unset, as does a missing id or
            // signature; the user handle may be empty.
            auto data = unwrap_cbor_bytes(std::span(fido_assert_authdata_ptr(assertion, 0),
                                                    fido_assert_authdata_len(assertion, 0)));
            Bytes signature =
                copy_bytes(fido_assert_sig_ptr(assertion, 0), fido_assert_sig_len(assertion, 0));
            if (!id.empty() && data && !data->empty() && !signature.empty()) {
                outcome = os::PasskeyAssertion{
                    .credential_id = std::move(id),
                    .authenticator_data = std::move(*data),
                    .signature = std::move(signature),
                    .user_handle = copy_bytes(fido_assert_user_id_ptr(assertion, 0),
                                              fido_assert_user_id_len(assertion, 0))};
            }
        }
        fido_assert_free(&assertion);
        return status;
    }

    std::shared_ptr<os::MainThread> main_thread_;
    SecurityKeyPrompts prompts_;
    os::PasskeyRequest request_;
    std::unique_ptr<SecurityKeyPrompt> prompt_;  // main thread only

    // Guards the fields below changed_, which is notified when an answer or a cancel arrives.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::function<void(os::PasskeyOutcome)> reply_;
    bool stopped_ = false;          // the program cancelled
    bool declined_ = false;         // the user cancelled
    fido_dev_t* device_ = nullptr;  // while a request is with the key
    // Tells a question still open from one answered with no PIN.
    bool pin_answered_ = false;
    std::optional<common::SecretString> pin_;
};

// The caller's handle on a ceremony. cancel() touches the dialog, so it belongs on the main
// thread; destroying the handle does not cancel.
class Flight final : public os::PasskeyFlight {
public:
    explicit Flight(std::shared_ptr<Ceremony> ceremony) : ceremony_(std::move(ceremony)) {}
    void cancel() override { ceremony_->cancel(); }

private:
    std::shared_ptr<Ceremony> ceremony_;
};

class SecurityKeyAuthenticator final : public os::PasskeyAuthenticator {
public:
    SecurityKeyAuthenticator(std::shared_ptr<os::MainThread> main_thread,
                             SecurityKeyPrompts prompts)
        : main_thread_(std::move(main_thread)), prompts_(std::move(prompts)) {}

    // Keys are counted without being opened, so a ceremony can still turn out Unavailable, for
    // instance with a key that does not speak FIDO2.
    bool present() override { return !key_paths().empty(); }

    std::unique_ptr<os::PasskeyFlight> start(
        os::PasskeyRequest request, std::function<void(os::PasskeyOutcome)> reply) override {
        auto ceremony = std::make_shared<Ceremony>(main_thread_, prompts_, std::move(request),
                                                   std::move(reply));
        // The thread holds the ceremony until the key has answered; a cancelled one ends
        // as soon as the key gives up.
        std::thread([ceremony] { ceremony->run(); }).detach();
        return std::make_unique<Flight>(std::move(ceremony));
    }

private:
    std::shared_ptr<os::MainThread> main_thread_;
    SecurityKeyPrompts prompts_;
};

}  // namespace

// An option counts only when its value is true: a key lists "uv" or "clientPin" as false when it
// supports it but it is not set up. Built-in verification wins over a PIN. With uv false and
// clientPin true the result is Pin; with both true it is BuiltIn. If the spans differ in length,
// the extra entries are ignored.
UserVerification user_verification(std::span<const char* const> option_names,
                                   std::span<const bool> option_values) {
    bool built_in = false;
    bool pin = false;
    for (std::size_t i = 0; i < option_names.size() && i < option_values.size(); ++i) {
        if (option_names[i] == nullptr || !option_values[i]) continue;
        const std::string_view name = option_names[i];
        built_in = built_in || name == "uv";
        pin = pin || name == "clientPin";
    }
    if (built_in) return UserVerification::BuiltIn;
    return pin ? UserVerification::Pin : UserVerification::None;
}

// The top three bits of the first byte are the major type, 2 for a byte string. The low five are
// the length itself up to 23, or say that 1, 2, 4 or 8 big-endian length bytes follow. For 0x58
// 0x25, info is 24, header becomes 2 and length 37, so `encoded` must be 39 bytes long.
std::optional<std::vector<std::uint8_t>> unwrap_cbor_bytes(std::span<const std::uint8_t> encoded) {
    if (encoded.empty() || (encoded[0] >> 5) != 2) return std::nullopt;
    const std::uint8_t info = encoded[0] & 0x1f;
    std::size_t header = 1;
    std::uint64_t length = info;
    if (info >= 24 && info <= 27) {
        header += std::size_t{1} << (info - 24);
        if (encoded.size() < header) return std::nullopt;
        length = 0;
        for (std::size_t i = 1; i < header; ++i) length = (length << 8) | encoded[i];
    } else if (info > 27) {
        // 28 to 30 are reserved and 31 marks an indefinite length, which is not taken.
        return std::nullopt;
    }
    // `encoded` holds at least `header` bytes here, so the subtraction cannot wrap. Missing bytes
    // and bytes left over both fail.
    if (encoded.size() - header != length) return std::nullopt;
    return std::vector<std::uint8_t>(encoded.begin() + static_cast<std::ptrdiff_t>(header),
                                     encoded.end());
}

std::shared_ptr<os::PasskeyAuthenticator> security_key_authenticator(
    std::shared_ptr<os::MainThread> main_thread, SecurityKeyPrompts prompts) {
    return std::make_shared<SecurityKeyAuthenticator>(std::move(main_thread), std::move(prompts));
}

}  // namespace corvane::desktop::platform
